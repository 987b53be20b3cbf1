#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test twice: an optimised
# build with g++, then a clang build with AddressSanitizer and
# UndefinedBehaviorSanitizer, which also runs each fuzz target briefly. The
# application's tests, where its threads meet, run a third time under
# ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Every core, unless CMAKE_BUILD_PARALLEL_LEVEL (the variable cmake --build
# itself reads) names a number of jobs; the tests run as many at once.
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}

echo "== real-data jar and registry =="
# Built once and cached under build/; the tests read them through these
# variables and are skipped (saying so) only when a file could not be built.
if BRINDLEX_REALDATA_JAR=$(bash scripts/realdata_jar.sh | tail -n 1); then
  export BRINDLEX_REALDATA_JAR
else
  echo "warning: the real-data jar could not be built; its tests will be skipped" >&2
  unset BRINDLEX_REALDATA_JAR
fi
if BRINDLEX_REALDATA_REGISTRY=$(bash scripts/realdata_registry.sh | tail -n 1); then
  export BRINDLEX_REALDATA_REGISTRY
else
  echo "warning: the real-data registry could not be written; its tests will be skipped" >&2
  unset BRINDLEX_REALDATA_REGISTRY
fi

echo "== optimised build (g++) =="
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DBRINDLEX_BENCH=ON
cmake --build build/release -j "$jobs"
ctest --test-dir build/release -j "$jobs" --output-on-failure

echo "== sanitizer build (clang-14, ASan + UBSan) =="
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBRINDLEX_SANITIZE=ON -DBRINDLEX_BENCH=OFF -DBRINDLEX_FUZZ=ON
cmake --build build/asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build/asan -j "$jobs" --output-on-failure

echo "== thread sanitizer build of the application's tests (clang-14, TSan) =="
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 -DBRINDLEX_TSAN=ON -DBRINDLEX_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target brindlex_app_tests
# The fault sweeps run on one thread (they take the saver's steps
# themselves): the sanitizer has nothing to watch there, and the other two
# builds run them.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/brindlex_app_tests \
  --gtest_filter='-FaultSweep/*:FilesSweep/*'


echo "== fuzzing each target briefly =="
fuzz_seconds=${BRINDLEX_FUZZ_SECONDS:-20}
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] || continue
  name=$(basename "$src" .cpp)
  scratch=$(mktemp -d)
  log="$scratch.log"
  echo "-- $name (${fuzz_seconds}s)"
  # The coverage at the start and at the end, or the whole report's end when
  # the target fails.
  if ! "build/asan/$name" -seed=1 -max_total_time="$fuzz_seconds" -rss_limit_mb=2048 -timeout=10 \
    -print_final_stats=1 "$scratch" "fuzz/corpus/$name" >"$log" 2>&1; then
    tail -n 80 "$log"
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::(number_of_executed_units|peak_rss_mb)' "$log" || true
  rm -rf "$scratch" "$log"
done
echo "all tests passed"
