#!/usr/bin/env bash
# Installs the OAuth 2.0 test server into DIR: its script and the exact
# packages of package-lock.json (npm ci), never into the source tree.
# Idempotent: an install of the same lock file is left as it is.
set -euo pipefail
source=$(cd "$(dirname "$0")" && pwd)
dir=$1
mkdir -p "$dir"
cp "$source/server.mjs" "$dir/server.mjs"
if [ -f "$dir/node_modules/oidc-provider/package.json" ] &&
  cmp -s "$source/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$source/package.json" "$source/package-lock.json" "$dir/"
cd "$dir"
npm ci --no-audit --no-fund --ignore-scripts
