#!/usr/bin/env bash
# Installs the OAuth 2.0 test server into DIR: its script and the exact
# packages of package-lock.json (npm ci), never into the source tree.
# Idempotent: an install that completed for the same lock file is kept.
set -euo pipefail
source=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
cp "$source/server.mjs" "$dir/server.mjs"
# installed.lock is written only once npm ci has succeeded.
if cmp -s "$source/package-lock.json" "$dir/installed.lock"; then
  exit 0
fi
rm -f "$dir/installed.lock"
cp "$source/package.json" "$source/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --ignore-scripts
cp package-lock.json installed.lock
