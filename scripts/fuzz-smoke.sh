#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-16 + libc++, AddressSanitizer +
# UndefinedBehaviorSanitizer) and runs each over its seed corpus plus a short
# bounded fuzzing session, two targets at a time. Fails on any crash,
# sanitizer report, leak, timeout or out-of-memory.
#
#   FUZZ_SECONDS    fuzzing time per target once its corpus has run (default 20)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${FUZZ_BUILD_DIR:-build/fuzz}
seconds=${FUZZ_SECONDS:-20}
jobs=$(nproc)

# clang-16 links libFuzzer and the sanitizers from its compiler-rt package.
runtime="$(clang++-16 -print-resource-dir)/lib/linux/libclang_rt.fuzzer-x86_64.a"
if [ ! -f "$runtime" ]; then
  echo "fuzz-smoke: $runtime is missing (package libclang-rt-16-dev)" >&2
  exit 1
fi

echo "== build fuzz targets (clang-16, libc++, ASan + UBSan)"
# A build directory from the time the fuzz targets had a build file of their
# own cannot be configured from the top: start it again.
if [ -f "$build/CMakeCache.txt" ] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$PWD" "$build/CMakeCache.txt"; then
  rm -rf "$build"
fi
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPAK_FUZZ=ON \
  -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 >/dev/null
cmake --build "$build" -j"$jobs"

# New inputs go to a scratch corpus: the committed seeds stay as they are.
work="$build/smoke"
rm -rf "$work"
mkdir -p "$work/logs" "$work/artifacts"

export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

run_target() {
  local target=$1
  mkdir -p "$work/corpus/$target"
  # -malloc_limit_mb: no single allocation an input causes may exceed 512 MB.
  "$build/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
    "$work/corpus/$target" "tests/fuzz/corpus/$target" >"$work/logs/$target.log" 2>&1
}

targets=()
for corpus in tests/fuzz/corpus/*/; do
  targets+=("$(basename "$corpus")")
done

echo "== fuzz smoke run: ${#targets[@]} targets, corpus + ${seconds}s each, $jobs at a time"
start=$SECONDS
failed=()
pids=()
names=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  names+=("$target")
  if [ ${#pids[@]} -ge "$jobs" ]; then
    if ! wait "${pids[0]}"; then failed+=("${names[0]}"); fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
  fi
done
for index in "${!pids[@]}"; do
  if ! wait "${pids[$index]}"; then failed+=("${names[$index]}"); fi
done

for target in "${targets[@]}"; do
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/logs/$target.log" | tail -n 1)
  printf '  %-24s %s executions\n' "$target" "${executions:-?}"
done
echo "  took $((SECONDS - start))s"

if [ ${#failed[@]} -ne 0 ]; then
  for target in "${failed[@]}"; do
    echo "== $target failed; end of its log ($work/logs/$target.log):" >&2
    tail -n 40 "$work/logs/$target.log" >&2
  done
  echo "fuzz smoke run failed: ${failed[*]} (inputs under $work/artifacts)" >&2
  exit 1
fi
echo "fuzz smoke run passed"
