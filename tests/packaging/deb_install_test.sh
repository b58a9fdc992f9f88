#!/usr/bin/env bash
# Installs the Debian package on this machine with dpkg, checks what it put in
# place (files, user, unit, enablement), upgrades, removes and purges it, and
# leaves the machine as it found it. Needs root; skipped (status 77) without.
#
# Usage: deb_install_test.sh <build dir> <expected Debian version>
# The package is made from the build directory with its CPack configuration
# (fast: it packs the binary already built), or taken from $QUORBIT_DEB.
set -euo pipefail

build=$1 version=$2
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*"; exit 1; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb cpack runuser getent; do
  command -v "$tool" >/dev/null || skip "$tool not installed"
done
if dpkg-query -W -f='${Status}' quorbit 2>/dev/null | grep -q installed; then
  skip "a quorbit package is installed on this machine; not touching it"
fi

# One run at a time on this machine; dpkg itself would refuse a second one.
exec 9>/tmp/quorbit-deb-install-test.lock
flock -w 900 9 || fail "another package test holds the lock"

work=$(mktemp -d)
user_existed=no
getent passwd quorbit >/dev/null && user_existed=yes
group_existed=no
getent group quorbit >/dev/null && group_existed=yes
cleanup() {
  if dpkg-query -W -f='${Status}' quorbit 2>/dev/null | grep -q "ok installed\|config-files"; then
    dpkg --purge quorbit >/dev/null 2>&1 || true
  fi
  [ "$user_existed" = yes ] || userdel quorbit >/dev/null 2>&1 || true
  [ "$group_existed" = yes ] || groupdel quorbit >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# dpkg refuses to run while apt holds its lock (a setup run elsewhere): wait for it.
dpkg_retry() {
  local out
  for _ in $(seq 1 60); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    grep -qi "lock" <<<"$out" || { echo "$out"; return 1; }
    sleep 5
  done
  echo "$out"
  return 1
}

deb=${QUORBIT_DEB:-}
if [ -z "$deb" ]; then
  cmake --build "$build" --target quorbit quorbit-vulndb quorbit_manpage >/dev/null
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
  deb=$(ls "$work"/pkg/quorbit_*.deb)
fi
arch=$(dpkg --print-architecture)
echo "package: $deb"

# --- the package itself
[ "$(basename "$deb")" = "quorbit_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb"), want quorbit_${version}_${arch}.deb"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "Version field"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
grep -Eq '^[^<]+ <[^@ ]+@[^> ]+>$' <<<"$maintainer" || fail "Maintainer field: $maintainer"
grep -q "localhost" <<<"$maintainer" && fail "Maintainer is a login, not the project: $maintainer"
depends=$(dpkg-deb -f "$deb" Depends)
grep -q "libc6" <<<"$depends" || fail "Depends lacks the shared-library dependencies: $depends"
grep -q "libarchive13" <<<"$depends" || fail "Depends lacks quorbit-vulndb's libarchive: $depends"
dpkg-deb -c "$deb" | awk '{print $6}' | grep -q '^\./etc/quorbit/config.yaml$' &&
  fail "the package must not ship a configuration with a password"

# --- install
dpkg_retry -i "$deb" || fail "dpkg -i"
for f in /usr/bin/quorbit /usr/bin/quorbit-vulndb /usr/lib/quorbit/quorbit-examine /lib/systemd/system/quorbit.service \
  /lib/systemd/system/quorbit@.service \
  /usr/lib/sysusers.d/quorbit.conf \
  /etc/quorbit/config.yaml.example /etc/default/quorbit /usr/share/man/man1/quorbit.1.gz \
  /usr/share/doc/quorbit/user-guide.md /usr/share/doc/quorbit/README.md \
  /usr/share/doc/quorbit/copyright; do
  [ -f "$f" ] || fail "$f not installed"
done
[ -x /usr/bin/quorbit ] || fail "/usr/bin/quorbit not executable"
# Where the service looks for its examination worker, relative to itself.
[ -x /usr/lib/quorbit/quorbit-examine ] || fail "examination worker not executable"
out=$(/usr/bin/quorbit --version) || fail "quorbit --version"
[ "$out" = "quorbit $version /usr/bin/quorbit" ] || fail "version line: $out, want version $version"
gzip -t /usr/share/man/man1/quorbit.1.gz || fail "man page not gzip"
zcat /usr/share/man/man1/quorbit.1.gz | grep -q "^\.TH QUORBIT 1 .* \"quorbit $version\"" ||
  fail "man page title line lacks version $version"
grep -q "^License: Apache-2.0" /usr/share/doc/quorbit/copyright || fail "copyright file without the licence"
if command -v man >/dev/null; then
  man -w quorbit >/dev/null || fail "man does not find quorbit(1)"
fi

# The system user and group, and the configuration directory for that group.
entry=$(getent passwd quorbit) || fail "no user quorbit"
IFS=: read -r _ _ uid gid _ home shell <<<"$entry"
[ "$uid" -lt 1000 ] || fail "quorbit is not a system user (uid $uid)"
[ "$(getent group quorbit | cut -d: -f3)" = "$gid" ] || fail "primary group is not quorbit"
[ "$home" = /var/lib/quorbit ] || fail "home $home"
case "$shell" in */nologin | */false) ;; *) fail "login shell $shell" ;; esac
[ "$(stat -c '%U:%G %a' /etc/quorbit)" = "root:quorbit 750" ] ||
  fail "/etc/quorbit is $(stat -c '%U:%G %a' /etc/quorbit)"

# Enabled, not started: the wants link exists (there is no running systemd here to ask).
wants=/etc/systemd/system/multi-user.target.wants/quorbit.service
[ "$(readlink "$wants")" = /lib/systemd/system/quorbit.service ] || fail "unit not enabled"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/quorbit.service || fail "systemd-analyze verify"
fi

# A configuration installed as the administrator does is readable by the
# service user through its group. It is not named config.*, so that quorbit
# processes of other tests, which search /etc/quorbit/, never find it.
install -m 0640 -o root -g quorbit /etc/quorbit/config.yaml.example /etc/quorbit/package-test.yaml
out=$(cd / && runuser -u quorbit -- env -i PATH=/usr/bin:/bin QUORBIT_IMAP_HOST=127.0.0.1 \
  QUORBIT_IMAP_PORT=1 /usr/bin/quorbit --config=/etc/quorbit/package-test.yaml --log-format=json \
  --doctor 2>&1) || true
grep -q '"starting quorbit"' <<<"$out" || fail "configuration not loaded as user quorbit: $out"
rm /etc/quorbit/package-test.yaml

# --- reinstall (an upgrade): an administrator's disable is kept
rm "$wants" # what `systemctl disable` does
dpkg_retry -i "$deb" || fail "dpkg -i over the installed package"
[ ! -e "$wants" ] || fail "upgrade re-enabled a disabled unit"
ln -s /lib/systemd/system/quorbit.service "$wants"

# --- remove: program gone, configuration kept. The configuration holds only a
# comment, so that a quorbit started elsewhere meanwhile reads it as no file.
echo "# quorbit package test" >/etc/quorbit/config.yaml
chmod 0640 /etc/quorbit/config.yaml
# An account of the template unit: its configuration holds a password too.
echo "# quorbit package test" >/etc/quorbit/package-test-account.yaml
chmod 0640 /etc/quorbit/package-test-account.yaml
dpkg_retry -r quorbit || fail "dpkg -r"
[ ! -e /usr/bin/quorbit ] || fail "binary left after remove"
[ ! -e /usr/lib/quorbit ] || fail "worker left after remove"
[ ! -e /lib/systemd/system/quorbit.service ] || fail "unit left after remove"
[ ! -e /lib/systemd/system/quorbit@.service ] || fail "template unit left after remove"
[ -f /etc/quorbit/config.yaml ] || fail "remove deleted the configuration"
[ -f /etc/quorbit/package-test-account.yaml ] || fail "remove deleted an account's configuration"

# --- purge: nothing left but the user
dpkg_retry --purge quorbit || fail "dpkg --purge"
for f in /etc/quorbit /etc/default/quorbit /usr/share/doc/quorbit /usr/share/man/man1/quorbit.1.gz \
  /usr/lib/sysusers.d/quorbit.conf "$wants" /etc/systemd/system/quorbit.service \
  /var/lib/systemd/deb-systemd-helper-enabled/quorbit.service.dsh-also \
  /var/lib/systemd/deb-systemd-helper-masked/quorbit.service; do
  if [ -e "$f" ] || [ -L "$f" ]; then fail "$f left after purge"; fi
done
dpkg-statoverride --list /etc/quorbit >/dev/null && fail "statoverride left after purge"
if dpkg-query -W -f='${Status}' quorbit 2>/dev/null | grep -q "installed\|config-files"; then
  fail "dpkg still knows quorbit"
fi
getent passwd quorbit >/dev/null || fail "purge removed the system user (it should stay)"
echo "package test: ok"
