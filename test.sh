#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through ctest. Exits non-zero when anything fails.
#
# With clang installed, one clang build holds the tests, the programs, the
# fuzz targets and the benchmarks: the libraries carry the fuzzer's coverage
# beside the sanitizers' checks, so they are compiled once for both, and
# ctest runs the fuzz targets among the tests. Without clang the build is
# g++'s, with the benchmarks and no fuzz target.
#
# MORVEX_FUZZ_SECONDS: how long each fuzz target fuzzes after replaying its
# seed corpus (default 3).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)
fuzz_seconds="${MORVEX_FUZZ_SECONDS:-3}"

# Line tables are all the sanitizers' reports need; full debug information
# would only make the build slower.
lines="-O2 -g1 -DNDEBUG"
compiler=(-DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++)
fuzz=(-DMORVEX_FUZZ=OFF)
if command -v clang++ >/dev/null 2>&1; then
  compiler=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fuzz=(-DMORVEX_FUZZ=ON -DMORVEX_FUZZ_SECONDS="$fuzz_seconds")
fi
# A build folder made with the other compiler (or an older layout) starts
# afresh: CMake cannot change a folder's compiler in place.
if [ -f build-test/CMakeCache.txt ]; then
  made=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' build-test/CMakeCache.txt)
  wanted=$(command -v "${compiler[1]#-DCMAKE_CXX_COMPILER=}")
  if [ "$(readlink -f "$made")" != "$(readlink -f "$wanted")" ]; then
    rm -rf build-test
  fi
fi
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${compiler[@]}" \
  -DMORVEX_SANITIZE=ON "${fuzz[@]}" -DMORVEX_BENCH=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines"
cmake --build build-test -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300 || status=1
[ "${fuzz[0]}" = -DMORVEX_FUZZ=ON ] || echo "test.sh: clang is not installed; fuzz targets are not built"
exit $status
