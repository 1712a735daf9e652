#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test through ctest. Fuzz targets are built with clang when it is
# installed, and the benchmarks then with them (a build check, see
# bench/CMakeLists.txt); without clang the sanitizer build builds the
# benchmarks. Exits non-zero when anything fails.
#
# The clang build runs beside the sanitizer build and its tests at the lowest
# priority: it takes only the time they leave idle (waits for peers, locks,
# timeouts and the ends of the builds), and its output is shown once the
# sanitizer tests are done.
#
# MORVEX_FUZZ_SECONDS: how long each fuzz target fuzzes after replaying its
# seed corpus (default 3).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/deps.sh
jobs=$(nproc)
fuzz_seconds="${MORVEX_FUZZ_SECONDS:-3}"

# Line tables are all the sanitizers' reports need; full debug information
# would only make the two builds slower.
lines="-O2 -g1 -DNDEBUG"
fuzz=OFF
command -v clang++ >/dev/null 2>&1 && fuzz=ON
bench=ON
[ "$fuzz" = ON ] && bench=OFF
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVEX_SANITIZE=ON \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines" \
  -DMORVEX_BENCH=$bench

fuzz_build=""
if [ "$fuzz" = ON ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DMORVEX_FUZZ=ON -DMORVEX_FUZZ_BENCH=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="$lines" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$lines" \
    -DMORVEX_FUZZ_SECONDS="$fuzz_seconds"
  # Its own process group, so that an early exit of this script ends the
  # whole build (the trap below).
  set -m
  nice -n 19 cmake --build build-fuzz -j "$jobs" >build-fuzz/test-sh-build.log 2>&1 &
  fuzz_build=$!
  set +m
  trap 'kill -- "-$fuzz_build" 2>/dev/null || true' EXIT
fi

cmake --build build-test -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
ctest --test-dir build-test --output-on-failure -j "$jobs" --timeout 300 || status=1

if [ "$fuzz" = ON ]; then
  fuzz_status=0
  wait "$fuzz_build" || fuzz_status=$?
  trap - EXIT
  cat build-fuzz/test-sh-build.log
  if [ "$fuzz_status" -ne 0 ]; then
    echo "test.sh: the fuzz build failed" >&2
    exit 1
  fi
  ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 300 || status=1
else
  echo "test.sh: clang is not installed; fuzz targets are not built (the benchmarks were built above)"
fi

exit $status
