#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite twice:
# an optimised build, and a build under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

jobs=$(nproc)
# Many tests spend their time waiting on a server, a cache or a child
# process: twice as many at once as there are cores keeps the cores busy.
test_jobs=$((jobs * 2))
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "== build and test (release)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j"$jobs"
ctest --test-dir build/release --output-on-failure -j"$test_jobs"

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
# -O1 with line tables only: sanitizer reports keep file and line, and the
# build takes half the time of an optimised one. The fuzzing corpora are not
# replayed here: the fuzz smoke run below replays them under the same two
# sanitizers before it fuzzes.
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DPAK_SANITIZE=ON -DPAK_BUILD_BENCH=OFF -DPAK_FUZZ_REPLAY=OFF >/dev/null
cmake --build build/sanitize -j"$jobs"
ctest --test-dir build/sanitize --output-on-failure -j"$test_jobs"

bash scripts/fuzz-smoke.sh
