#!/usr/bin/env bash
# Usage: bench/publish.sh [SCALE] [JOBS]
#
# Publishes a bake (pak-world seed 1 at SCALE, default 0.1; pak-slice schema
# 2) into a local radosgw (scripts/s3-test-server.sh) with pak-cdn publish,
# against rclone copy --copy-links of the same directory with the same number
# of parallel transfers (JOBS, default 16), in the same run. Then re-bakes
# the directory with the core.tma of another seed (a change to a small share
# of the entries, the rest kept as they were, file times too) and compares
# pak-cdn publish with rclone sync --copy-links of the re-baked directory.
# Targets: the first publish takes at most rclone copy's time; the
# re-publish at most half of rclone sync's. The same two publishes of the
# immutable layout (pak-slice --layout immutable) run beside them into another
# prefix, to show what its release directory costs. The requests each sent
# are read from the gateway's own request counter.
#
# Environment: PAK_BENCH_WORK (default build/bench-work), PAK_BENCH_BUILD
# (default build/bench), PAK_BENCH_SKIP_BUILD (set: use the binaries already built).
set -euo pipefail

scale=${1:-0.1}
jobs=${2:-16}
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
# A cluster of an earlier run is not started again: its monitor map is in the way.
rm -rf "$cluster"
trap 'bash "$root/scripts/s3-test-server.sh" stop "$cluster"' EXIT

world=$work/world
other=$work/world-seed2
if [ ! -f "$world/core.tma" ]; then "$pak_world" --seed 1 --scale "$scale" --output "$world" >/dev/null; fi
if [ ! -f "$other/core.tma" ]; then "$pak_world" --seed 2 --scale "$scale" --output "$other" >/dev/null; fi
bake() {
  "$pak_slice" --input "$1" --eor-portal "$world/client_portal.dat" --eor-cell "$world/client_cell_1.dat" \
    --eor-local "$world/client_local_English.dat" --output "$2" "${@:3}" >/dev/null
}
rm -rf "$work/out" "$work/out-changed" "$work/immutable" "$work/immutable-changed"
bake "$world/core.tma" "$work/out"
cp -a "$work/out" "$work/out-changed"
bake "$other/core.tma" "$work/out-changed"
bake "$world/core.tma" "$work/immutable" --layout immutable
cp -a "$work/immutable" "$work/immutable-changed"
bake "$other/core.tma" "$work/immutable-changed" --layout immutable
files=$(find "$work/out" -type f | wc -l)
links=$(find "$work/out" -type l | wc -l)
immutable_files=$(find "$work/immutable" -type f | wc -l)
echo "bench: scale $scale, $files files and $links links, $(du -sm "$work/out" | cut -f1) MB; $jobs parallel transfers"
echo "bench: the immutable layout has $immutable_files files ($((immutable_files - files)) more, hard links of the same inodes)"

read -r endpoint access secret < <(bash "$root/scripts/s3-test-server.sh" start "$cluster")
export AWS_ENDPOINT_URL=$endpoint AWS_ACCESS_KEY_ID=$access AWS_SECRET_ACCESS_KEY=$secret AWS_REGION=us-east-1
unset AWS_CA_BUNDLE
export RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Ceph RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint
export RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$access RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$secret RCLONE_CONFIG_BENCH_ENV_AUTH=false
rclone mkdir bench:pak
rclone mkdir bench:rclone

# The gateway's count of requests served so far.
requests() {
  ceph --admin-daemon "$cluster/run/ceph-client.rgw.a.asok" perf dump |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["rgw"]["req"])'
}

# Runs a command, printing "<seconds> <requests>".
measure() {
  local before after start end
  before=$(requests)
  start=$(date +%s.%N)
  "$@" >"$work/last.out" 2>&1 || { cat "$work/last.out" >&2; exit 1; }
  end=$(date +%s.%N)
  after=$(requests)
  echo "$(python3 -c "print(f'{$end - $start:.2f}')") $((after - before))"
}

read -r pak_first pak_first_requests < <(measure "$pak_cdn" publish --jobs "$jobs" "$work/out" s3://pak/release)
read -r rclone_first rclone_first_requests < <(measure rclone copy --copy-links --transfers "$jobs" "$work/out" bench:rclone/release)
read -r pak_again pak_again_requests < <(measure "$pak_cdn" publish --jobs "$jobs" "$work/out-changed" s3://pak/release)
pak_changes=$(grep -E '^(shards|links|files):' "$work/last.out" | tr '\n' ';')
read -r rclone_again rclone_again_requests < <(measure rclone sync --copy-links --transfers "$jobs" "$work/out-changed" bench:rclone/release)
"$pak_cdn" verify --jobs 2 s3://pak/release/ | tail -1
read -r immutable_first immutable_first_requests < <(measure "$pak_cdn" publish --jobs "$jobs" "$work/immutable" s3://pak/immutable)
read -r immutable_again immutable_again_requests < <(measure "$pak_cdn" publish --jobs "$jobs" "$work/immutable-changed" s3://pak/immutable)
immutable_changes=$(grep -E '^(shards|links|files):' "$work/last.out" | tr '\n' ';')
"$pak_cdn" verify --jobs 2 s3://pak/immutable/ | tail -1

printf '%-40s %10s %10s\n' "" seconds requests
printf '%-40s %10s %10s\n' "first: pak-cdn publish" "$pak_first" "$pak_first_requests"
printf '%-40s %10s %10s\n' "first: rclone copy --copy-links" "$rclone_first" "$rclone_first_requests"
printf '%-40s %10s %10s\n' "after the change: pak-cdn publish" "$pak_again" "$pak_again_requests"
printf '%-40s %10s %10s\n' "after the change: rclone sync" "$rclone_again" "$rclone_again_requests"
printf '%-40s %10s %10s\n' "first: publish, immutable layout" "$immutable_first" "$immutable_first_requests"
printf '%-40s %10s %10s\n' "after the change: publish, immutable" "$immutable_again" "$immutable_again_requests"
echo "pak-cdn's update: $pak_changes"
echo "pak-cdn's update, immutable layout: $immutable_changes"
python3 - "$pak_first" "$rclone_first" "$pak_again" "$rclone_again" <<'EOF'
import sys
pak_first, rclone_first, pak_again, rclone_again = map(float, sys.argv[1:])
print(f"first publish at most rclone copy's time: {'met' if pak_first <= rclone_first else 'NOT met'} "
      f"({pak_first / rclone_first:.2f} of it)")
print(f"re-publish at most half of rclone sync's time: {'met' if pak_again <= rclone_again / 2 else 'NOT met'} "
      f"({pak_again / rclone_again:.2f} of it)")
EOF
