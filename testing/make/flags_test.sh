#!/usr/bin/env bash
# The Makefile's front end in a scratch copy with a one-line project: a CMAKE_FLAGS list keeps its
# semicolons, new flags without `clean` configure the folder again, and the same flags do not.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
mkdir scripts
cp "$src/Makefile" .
cp "$src/scripts/configure-build" "$src/scripts/default-jobs" scripts/
# Packages are not this test's business.
printf '#!/bin/sh\nexit 0\n' >scripts/install-deps
chmod +x scripts/install-deps
cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(flags NONE)
file(WRITE ${CMAKE_BINARY_DIR}/ids.txt "${BRELLOX_EXTENSION_IDS}")
add_custom_target(nothing)
CMAKE

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
ids() { cat build/debug/ids.txt; }

make -s build CMAKE_FLAGS='-DBRELLOX_EXTENSION_IDS=aaa;bbb;ccc' >out.log 2>&1 || {
  cat out.log
  fail "a list in CMAKE_FLAGS broke the build command"
}
[[ "$(ids)" == "aaa;bbb;ccc" ]] || fail "the list reached cmake as '$(ids)'"

make -s build CMAKE_FLAGS='-DBRELLOX_EXTENSION_IDS=ddd' >out.log 2>&1 || {
  cat out.log
  fail "second build"
}
[[ "$(ids)" == "ddd" ]] || fail "new flags without clean were ignored: '$(ids)'"
grep -q 'configuring it again' out.log || fail "the reconfigure was not announced"

make -s build CMAKE_FLAGS='-DBRELLOX_EXTENSION_IDS=ddd' >out.log 2>&1 || fail "third build"
! grep -q 'configuring it again' out.log || fail "the same flags configured the folder again"

# A flag left out is not kept from the folder's cache.
make -s build >out.log 2>&1 || fail "build without flags"
[[ -z "$(ids)" ]] || fail "a flag left out lingered: '$(ids)'"

jobs=$(scripts/default-jobs)
((jobs >= 1 && jobs <= $(nproc))) || fail "default jobs $jobs out of range"
echo "PASS"
