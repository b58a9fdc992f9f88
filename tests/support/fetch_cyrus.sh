#!/usr/bin/env bash
# Unpacks Debian's Cyrus IMAP into DIR/root for the end-to-end tests.
# cyrus-imapd cannot be installed beside dovecot-imapd (both provide
# imap-server), and cyrus-common, which it needs in exactly its own version,
# would pull in a mail transport agent and set up a system-wide Cyrus: both
# are downloaded and unpacked, never installed. scripts/setup installs the
# libraries they link. Idempotent: an unpacked tree is left as it is.
set -euo pipefail
dir=$1
root=$dir/root
packages=(cyrus-imapd cyrus-common)

[ -x "$root/usr/lib/cyrus/bin/master" ] && exit 0

mkdir -p "$dir/debs"
cd "$dir/debs"
rm -f ./*.deb
# Run as root apt warns that its sandbox user cannot write here; nothing is
# installed, so the download may run as root.
download() { apt-get download -q -o APT::Sandbox::User=root "${packages[@]}"; }
if ! download; then
  # A fresh machine may have no package lists yet.
  [ "$(id -u)" -eq 0 ] || exit 1
  apt-get update -qq
  download
fi
rm -rf "$root.part"
for deb in ./*.deb; do dpkg -x "$deb" "$root.part"; done
mv "$root.part" "$root"
