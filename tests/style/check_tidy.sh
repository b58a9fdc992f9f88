#!/usr/bin/env bash
# Fails when clang-tidy (.clang-tidy: the naming rule and fault-finding
# checks) reports anything in src/. Needs the build's compile_commands.json.
#   tests/style/check_tidy.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: check_tidy.sh <build dir>}
mapfile -t files < <(git ls-files 'src/*.cpp' 2>/dev/null || find src -name '*.cpp')
# Each file once; the sanitizer flags of the test build are fine for clang.
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 8 clang-tidy -p "$build" --quiet 2>/dev/null
