#!/usr/bin/env bash
# Every path of the source tree or the build that README.md tells the reader
# to run, install or read must exist after a build, so that a moved file can
# never leave the README pointing at nothing. Paths under build/<name>/ are
# looked up in the build directory under test: every build has one layout.
# Usage: readme_paths_test.sh <source dir> <build dir>
set -euo pipefail

source_dir=$1 build_dir=$2
readme=$source_dir/README.md

paths=$(grep -oE '(^|[^A-Za-z0-9_./~-])(build/[a-z]+|scripts|packaging|docs|src|tests|cmake|bench|fuzz)/[A-Za-z0-9_.@%/+*<>-]*' "$readme" |
  sed -E 's/^[^A-Za-z]//; s/[.]+$//' | sort -u)
[ -n "$paths" ] || { echo "FAIL: no paths found in $readme"; exit 1; }

missing=0 checked=0
while IFS= read -r path; do
  case "$path" in
    *'<'* | *'>'* | *'*'*) continue ;; # a pattern, such as quorbit_<version>_<arch>.deb
  esac
  if [[ $path == build/* ]]; then
    file=$build_dir/${path#build/*/}
  else
    file=$source_dir/$path
  fi
  checked=$((checked + 1))
  if [ ! -e "$file" ]; then
    echo "FAIL: README.md names $path, but $file does not exist"
    missing=$((missing + 1))
  fi
done <<<"$paths"

echo "$checked paths checked, $missing missing"
[ "$missing" -eq 0 ]
