#!/usr/bin/env bash
# Checks a systemd unit as shipped: `systemd-analyze verify` (with the built
# binary at the ExecStart path and the man page findable) and the hardening
# figure of `systemd-analyze security`, which must be 2.0 or lower. A template
# unit (quorbit@.service) is checked as its instance quorbit@rechnung.service.
# Usage: unit_verify_test.sh <unit file> <quorbit binary> <quorbit.1>
set -euo pipefail

unit=$1 binary=$2 manpage=$3
file_name=$(basename "$unit")
name=$file_name
if [[ $file_name == *@.service ]]; then name=${file_name%@.service}@rechnung.service; fi
max_exposure=2.0

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze not installed"
  exit 77
fi
units=
for dir in /usr/lib/systemd/system /lib/systemd/system; do
  if [ -e "$dir/sysinit.target" ]; then units=$dir; break; fi
done
if [ -z "$units" ]; then
  echo "SKIP: no systemd unit directory with sysinit.target"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A root holding the system's units, ours, and the binary where ExecStart looks.
root=$work/root
mkdir -p "$root/usr/lib/systemd" "$root/usr/bin" "$root/etc/systemd/system" "$work/man/man1"
cp -a "$units" "$root/usr/lib/systemd/system"
cp "$unit" "$root/usr/lib/systemd/system/$file_name"
cp "$binary" "$root/usr/bin/quorbit"
chmod 0755 "$root/usr/bin/quorbit"
cp "$manpage" "$work/man/man1/quorbit.1"

# Documentation=man:quorbit(1) is checked by running man(1).
if ! out=$(MANPATH=$work/man systemd-analyze verify --root="$root" "$name" 2>&1); then
  echo "FAIL: systemd-analyze verify:"
  echo "$out"
  exit 1
fi
if [ -n "$out" ]; then
  echo "FAIL: systemd-analyze verify warns:"
  echo "$out"
  exit 1
fi
echo "verify: ok"

report=$(systemd-analyze security --offline=yes --root="$root" "$name" 2>&1) || true
exposure=$(sed -n "s/.*Overall exposure level for $name: \\([0-9.]*\\).*/\\1/p" <<<"$report")
if [ -z "$exposure" ]; then
  echo "FAIL: no exposure level in:"
  echo "$report"
  exit 1
fi
echo "security: exposure $exposure (at most $max_exposure)"
if ! awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }'; then
  grep '✗' <<<"$report" || true
  echo "FAIL: exposure $exposure above $max_exposure"
  exit 1
fi
