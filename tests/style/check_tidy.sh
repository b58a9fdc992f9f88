#!/usr/bin/env bash
# Fails when clang-tidy (.clang-tidy: the naming rule, fault-finding checks
# and clang's lock analysis) reports anything in src/. Needs the build's compile_commands.json.
#   tests/style/check_tidy.sh <build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:?usage: check_tidy.sh <build dir>}
# qpdf's JSON.hh does not compile as C++20 with clang; that file is C++17.
cxx17=src/xrechnung/pdf.cpp
mapfile -t files < <(git ls-files 'src/*.cpp' | grep -vx "$cxx17")
status=0
printf '%s\n' "${files[@]}" | xargs -P "$(nproc)" -n 8 clang-tidy -p "$build" --quiet --extra-arg=-Wthread-safety 2>/dev/null || status=1
clang-tidy -p "$build" --quiet --extra-arg=-Wthread-safety --extra-arg=-std=c++17 "$cxx17" 2>/dev/null || status=1
exit $status
