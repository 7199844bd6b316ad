#!/usr/bin/env bash
# Usage: bench/publish.sh [SCALE] [JOBS] [TOOLS]
#        bench/publish.sh --curve [SCALE] [TRANSFERS...]
#
# Publishes a bake (pak-world seed 1 at SCALE, default 0.1; pak-slice schema
# 2, links copied) into a local radosgw (scripts/s3-test-server.sh), each
# tool into a gateway of its own started afresh, with the same number of
# parallel transfers (JOBS, default 32): pak-cdn publish, the same of the
# immutable layout (pak-slice --layout immutable, to show what its release
# directory costs), rclone copy --copy-links and aws s3 sync (TOOLS, default
# "pak immutable rclone aws"). Then
# re-bakes into a copy of the directory the world after a patch (pak-world
# --patch-local 300: a few hundred local files one byte longer, file times of
# the rest kept) and times each tool's re-publish: pak-cdn publish, rclone
# sync --copy-links, aws s3 sync. For each run: seconds, the requests the
# gateway served by method (read from its access log) and the tool's peak RSS.
# Targets: the first publish at most 0.5 of rclone copy's time; the
# re-publish at most 0.05 of rclone sync's.
#
# --curve publishes the same bake with pak-cdn once for each number of
# transfers (default 4 8 16 32 64 128 256), each into a fresh gateway, and
# prints requests per second: where the curve stops rising is the default
# --jobs.
#
# Environment: PAK_BENCH_WORK (default build/bench-work), PAK_BENCH_BUILD
# (default build/bench), PAK_BENCH_SKIP_BUILD (set: use the binaries already
# built), PAK_BENCH_SECONDS_AWS and PAK_BENCH_SECONDS_RCLONE (set: stop that
# tool's first publish after this many seconds and report the objects it
# wrote in that time, for a scale at which it takes hours; its re-publish is
# then not measured), PAK_BENCH_PATCH (local files patched, default 300).
set -euo pipefail

curve=
if [ "${1:-}" = "--curve" ]; then
  curve=1
  shift
fi
scale=${1:-0.1}
if [ -n "$curve" ]; then
  shift || true
  transfers=("$@")
  [ ${#transfers[@]} -gt 0 ] || transfers=(4 8 16 32 64 128 256)
  jobs=16
  tools=pak
else
  jobs=${2:-32}
  tools=${3:-pak immutable rclone aws}
fi
patch=${PAK_BENCH_PATCH:-300}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAK_BENCH_BUILD:-$root/build/bench}
work=${PAK_BENCH_WORK:-$root/build/bench-work}/publish-$scale
cores=$(nproc)

if [ -z "${PAK_BENCH_SKIP_BUILD:-}" ]; then
  echo "bench: building pak-slice, pak-world and pak-cdn (Release) in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$cores" --target pak-slice pak-world pak-cdn >/dev/null
fi
pak_slice=$build/apps/tools/pak-slice
pak_world=$build/apps/world/pak-world
pak_cdn=$build/apps/cdn/pak-cdn

mkdir -p "$work"
cluster=$work/cluster
bash "$root/scripts/s3-test-server.sh" stop "$cluster" 2>/dev/null || true
trap 'bash "$root/scripts/s3-test-server.sh" stop "$cluster" 2>/dev/null || true' EXIT
# Each tool's bucket gets a gateway of its own. Past scale 0.2 the objects do
# not fit in memory (some 16 KB each: the OSD of a scale 1.0 publish passed
# 20 GB at 1.26 million objects): the gateway keeps them on disk, in a sparse
# file of 24 GB a unit of scale, and answers several times more slowly.
if python3 -c "import sys; sys.exit(0 if $scale > 0.2 else 1)"; then
  export PAK_S3_DISK_BYTES=$(python3 -c "print(max(4 << 30, int($scale * 24 * (1 << 30))))")
fi

world=$work/world
patched=$work/world-patched
if [ ! -f "$world/core.tma" ]; then "$pak_world" --seed 1 --scale "$scale" --output "$world" >/dev/null; fi
if [ ! -f "$patched/core.tma" ]; then
  "$pak_world" --seed 1 --scale "$scale" --patch-local "$patch" --output "$patched" >/dev/null
fi
bake() {
  "$pak_slice" --input "$1/core.tma" --eor-portal "$1/client_portal.dat" --eor-cell "$1/client_cell_1.dat" \
    --eor-local "$1/client_local_English.dat" --output "$2" "${@:3}" >/dev/null
}
# A bake and its re-bake after the patch, in DIR and DIR-patched.
bake_pair() {
  if [ -f "$1-patched/manifest.json" ]; then return; fi
  rm -rf "$1" "$1-patched"
  bake "$world" "$1" "${@:2}"
  cp -a "$1" "$1-patched"
  bake "$patched" "$1-patched" "${@:2}"
}
bake_pair "$work/out"
if [[ " $tools " == *" immutable "* ]]; then
  bake_pair "$work/immutable" --layout immutable
  immutable_files=$(find "$work/immutable" -type f | wc -l)
fi
files=$(find "$work/out" -type f | wc -l)
links=$(find "$work/out" -type l | wc -l)
echo "bench: scale $scale, $files files and $links links, $(du -sm "$work/out" | cut -f1) MB; $jobs parallel transfers"
if [ -n "${immutable_files:-}" ]; then
  echo "bench: the immutable layout has $immutable_files files ($((immutable_files - files)) more, hard links of the same inodes)"
fi

endpoint= access= secret=
# A fresh gateway with one empty bucket, the credentials exported for each tool.
fresh_gateway() {
  bash "$root/scripts/s3-test-server.sh" stop "$cluster" 2>/dev/null || true
  rm -rf "$cluster"
  read -r endpoint access secret < <(bash "$root/scripts/s3-test-server.sh" start "$cluster")
  export AWS_ENDPOINT_URL=$endpoint AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret AWS_REGION=us-east-1
  unset AWS_CA_BUNDLE
  export AWS_CONFIG_FILE=$work/aws-config
  printf '[default]\nregion = us-east-1\ns3 =\n  max_concurrent_requests = %s\n  max_queue_size = %s\n' \
    "$jobs" "$((jobs * 100))" >"$AWS_CONFIG_FILE"
  export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint
  export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$access RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$secret RCLONE_CONFIG_BENCH_ENV_AUTH=false
  rclone mkdir bench:bench
}

gateway_log() { echo "$cluster/log/ceph-client.rgw.a.log"; }

# The requests the gateway logged past byte OFFSET of its log, by method: "GET=12 PUT=30".
requests_since() {
  tail -c +"$(($1 + 1))" "$(gateway_log)" | grep -o ' beast: [^"]*"[A-Z]* ' | awk '{print $NF}' | tr -d '"' |
    sort | uniq -c | awk '{printf "%s%s=%s", (NR > 1 ? " " : ""), $2, $1}'
}

# Runs a command (its output in $work/last.out); sets `seconds`, `requests`
# and `peak_kb` (the command's peak RSS). With LIMIT set, stops it after
# LIMIT seconds and counts that as done.
measure() {
  local offset start end status=0
  offset=$(stat -c %s "$(gateway_log)")
  start=$(date +%s.%N)
  if [ -n "${LIMIT:-}" ]; then
    /usr/bin/time -f '%M' -o "$work/peak" timeout "$LIMIT" "$@" >"$work/last.out" 2>&1 || status=$?
    [ "$status" = 0 ] || [ "$status" = 124 ] || { tail -20 "$work/last.out" >&2; exit 1; }
  else
    /usr/bin/time -f '%M' -o "$work/peak" "$@" >"$work/last.out" 2>&1 || { tail -20 "$work/last.out" >&2; exit 1; }
  fi
  end=$(date +%s.%N)
  sleep 1  # the gateway writes its log line after the answer
  seconds=$(python3 -c "print(f'{$end - $start:.2f}')")
  requests=$(requests_since "$offset")
  peak_kb=$(tail -1 "$work/peak" | tr -dc 0-9)
  timed_out=$([ "$status" = 124 ] && echo 1 || true)
}

total_of() { echo "$1" | tr ' ' '\n' | awk -F= '{s += $2} END {print s + 0}'; }

if [ -n "$curve" ]; then
  printf '%10s %10s %10s %12s\n' transfers seconds requests requests/s
  for n in "${transfers[@]}"; do
    fresh_gateway
    measure "$pak_cdn" publish --jobs "$n" "$work/out" s3://bench/release
    total=$(total_of "$requests")
    printf '%10s %10s %10s %12s\n' "$n" "$seconds" "$total" "$(python3 -c "print(f'{$total / $seconds:.0f}')")"
  done
  exit 0
fi

declare -A result
run_tool() {
  local tool=$1 first again
  fresh_gateway
  case $tool in
    pak)
      first=("$pak_cdn" publish --jobs "$jobs" "$work/out" s3://bench/release)
      again=("$pak_cdn" publish --jobs "$jobs" "$work/out-patched" s3://bench/release) ;;
    immutable)
      first=("$pak_cdn" publish --jobs "$jobs" "$work/immutable" s3://bench/release)
      again=("$pak_cdn" publish --jobs "$jobs" "$work/immutable-patched" s3://bench/release) ;;
    rclone)
      first=(rclone copy --copy-links --transfers "$jobs" --checkers "$jobs" "$work/out" bench:bench/release)
      again=(rclone sync --copy-links --transfers "$jobs" --checkers "$jobs" "$work/out-patched" bench:bench/release) ;;
    aws)
      first=(aws s3 sync --only-show-errors --endpoint-url "$endpoint" "$work/out" s3://bench/release)
      again=(aws s3 sync --only-show-errors --endpoint-url "$endpoint" "$work/out-patched" s3://bench/release) ;;
  esac
  local limit_name=PAK_BENCH_SECONDS_${tool^^}
  LIMIT=${!limit_name:-} measure "${first[@]}"
  result[$tool-first]="$seconds|$requests|$peak_kb"
  if [ -n "$timed_out" ]; then
    # Stopped on time: the objects it wrote say what share of the work that was.
    local written=$(echo "$requests" | tr ' ' '\n' | awk -F= '$1 == "PUT" {print $2}')
    result[$tool-first]="$seconds|$requests|$peak_kb|stopped: ${written:-0} of $((files + links)) objects written"
    return
  fi
  [ "$tool" = pak ] && pak_first_report=$(tail -1 "$work/last.out")
  measure "${again[@]}"
  [ "$tool" = pak ] && pak_again_report=$(grep -E '^(shards|links|files):' "$work/last.out" | tr '\n' ';')
  [ "$tool" = immutable ] && immutable_again_report=$(grep -E '^(shards|links|files):' "$work/last.out" | tr '\n' ';')
  result[$tool-again]="$seconds|$requests|$peak_kb"
  if [ "$tool" = pak ] || [ "$tool" = immutable ]; then "$pak_cdn" verify --jobs 4 s3://bench/release/ | tail -1; fi
}

for tool in $tools; do run_tool "$tool"; done

row() {
  IFS='|' read -r seconds requests peak note <<<"${result[$2]:-}"
  [ -n "$seconds" ] || return 0
  printf '%-34s %9s %9s %10s  %s %s\n' "$1" "$seconds" "$(total_of "$requests")" "$((${peak:-0} / 1024)) MB" \
    "$requests" "${note:+($note)}"
}
printf '%-34s %9s %9s %10s  %s\n' "" seconds requests "peak RSS" "by method"
row "first: pak-cdn publish" pak-first
row "first: publish, immutable layout" immutable-first
row "first: rclone copy --copy-links" rclone-first
row "first: aws s3 sync" aws-first
row "patch: pak-cdn publish" pak-again
row "patch: publish, immutable layout" immutable-again
row "patch: rclone sync --copy-links" rclone-again
row "patch: aws s3 sync" aws-again
[ -z "${pak_first_report:-}" ] || echo "pak-cdn's first publish: $pak_first_report"
[ -z "${pak_again_report:-}" ] || echo "pak-cdn's update: $pak_again_report"
[ -z "${immutable_again_report:-}" ] || echo "pak-cdn's update, immutable layout: $immutable_again_report"
if [ -n "${result[pak-first]:-}" ] && [ -n "${result[rclone-first]:-}" ]; then
  python3 - "${result[pak-first]%%|*}" "${result[rclone-first]%%|*}" "${result[pak-again]%%|*}" "${result[rclone-again]%%|*}" <<'EOF'
import sys
pak_first, rclone_first, pak_again, rclone_again = map(float, sys.argv[1:])
print(f"first publish at most 0.5 of rclone copy's time: {'met' if pak_first <= rclone_first * 0.5 else 'NOT met'} "
      f"({pak_first / rclone_first:.2f} of it)")
print(f"re-publish at most 0.05 of rclone sync's time: {'met' if pak_again <= rclone_again * 0.05 else 'NOT met'} "
      f"({pak_again / rclone_again:.3f} of it)")
EOF
fi
