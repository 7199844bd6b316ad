#!/usr/bin/env bash
# Usage: bench/cdn.sh SCALE [RUNS]
#
# Bakes a world of the given scale once (pak-world, seed 1; pak-slice schema
# 2), then times, RUNS times each (default 3), interleaved:
# - pak-cdn verify of the output on disk, with --jobs set to the number of
#   cores, against the least such a check must do: reading and hashing every
#   shard file once on both cores (find | xargs -P2 sha256sum);
# - pak-cdn verify over HTTP on the loopback, served by the tests' web server
#   (apps/cdn/tests/serve_store.py, Python's http.server), as entries per
#   second. That server is the slower side: the figure is a floor for the
#   client, not its limit.
# Both read from the page cache: one untimed pass warms it first.
#
# Environment: PAK_BENCH_WORK (worlds and outputs; default build/bench-work),
# PAK_BENCH_BUILD (build directory; default build/bench), PAK_BENCH_SEED,
# PAK_BENCH_SKIP_BUILD (set: use the binaries already in PAK_BENCH_BUILD),
# PAK_BENCH_HTTP (0: skip the runs over HTTP, which take long at scale 1.0).
set -euo pipefail

scale=${1:?usage: bench/cdn.sh SCALE [RUNS]}
runs=${2:-3}
seed=${PAK_BENCH_SEED:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAK_BENCH_BUILD:-$root/build/bench}
work=${PAK_BENCH_WORK:-$root/build/bench-work}
cores=$(nproc)
http=${PAK_BENCH_HTTP:-1}
# Debian's python3 (scripts/setup.sh installs it) before any other on the PATH.
python=$(command -v /usr/bin/python3 || command -v python3)

if [ -z "${PAK_BENCH_SKIP_BUILD:-}" ]; then
  echo "bench: building pak-slice, pak-world and pak-cdn (Release) in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$cores" --target pak-slice pak-world pak-cdn >/dev/null
fi
pak_slice=$build/apps/tools/pak-slice
pak_world=$build/apps/world/pak-world
pak_cdn=$build/apps/cdn/pak-cdn

# ---- the world and its bake, made once per seed and scale ----
world=$work/world-$scale-seed$seed
if [ ! -f "$world/.complete" ] || [ "$pak_world" -nt "$world/.complete" ]; then
  rm -rf "$world"
  mkdir -p "$world"
  "$pak_world" --seed "$seed" --scale "$scale" --output "$world" >&2
  touch "$world/.complete"
fi
store=$work/cdn-store-$scale-seed$seed
if [ ! -f "$work/.cdn-store-$scale-seed$seed.complete" ] || [ "$pak_slice" -nt "$work/.cdn-store-$scale-seed$seed.complete" ]; then
  rm -rf "$store"
  "$pak_slice" --input "$world/core.tma" --eor-portal "$world/client_portal.dat" \
    --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat" --output "$store" >&2
  touch "$work/.cdn-store-$scale-seed$seed.complete"
fi

hash_every_shard() {
  find "$store/shards" -type f -print0 | xargs -0 -P2 -n 1000 sha256sum >/dev/null
}

# Starts the web server on the store; sets server_pid and url.
start_server() {
  local port_file=$work/cdn-server-port
  : >"$port_file"
  "$python" "$root/apps/cdn/tests/serve_store.py" "$store" >"$port_file" &
  server_pid=$!
  for _ in $(seq 1 100); do
    if [ -s "$port_file" ]; then break; fi
    sleep 0.1
  done
  url="http://127.0.0.1:$(head -n 1 "$port_file")/"
}

seconds_of() {
  local start end
  start=$(date +%s.%N)
  "$@" >"$work/cdn-last.out"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
}

echo "bench: warming the page cache" >&2
hash_every_shard
"$pak_cdn" verify --jobs "$cores" "$store" >/dev/null

if [ "$http" != 0 ]; then
  start_server
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
fi
results=$work/cdn-results-$scale.tsv
: >"$results"
# One timed run: appends "<name>\t<seconds>" to the results and says so.
timed() {
  local name=$1 seconds
  shift
  seconds=$(seconds_of "$@")
  printf "%s\t%s\n" "$name" "$seconds" >>"$results"
  echo "bench: run $run: $name $seconds s" >&2
}

http_summary="(not run)"
for run in $(seq 1 "$runs"); do
  timed verify "$pak_cdn" verify --jobs "$cores" "$store"
  summary=$(tail -n 1 "$work/cdn-last.out")
  timed baseline hash_every_shard
  if [ "$http" != 0 ]; then
    timed http "$pak_cdn" verify --jobs "$cores" "$url"
    http_summary=$(tail -n 1 "$work/cdn-last.out")
  fi
done

entries=$(echo "$summary" | awk '{ print $2 }')
echo
echo "store: scale $scale, seed $seed: $summary"
echo "over HTTP: $http_summary"
awk -F'\t' -v entries="$entries" -v runs="$runs" -v cores="$cores" '
  function median(name,    n, i, j, t, v) {
    n = split(values[name], v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  { values[$1] = ($1 in values) ? values[$1] " " $2 : $2 }
  END {
    verify = median("verify"); base = median("baseline"); http = median("http")
    printf "medians of %d runs (page cache warm, --jobs %d):\n", runs, cores
    printf "  %-36s %8.2f s\n", "pak-cdn verify on disk", verify
    printf "  %-36s %8.2f s\n", "read + hash every shard on 2 cores", base
    printf "  %-36s %8.2f (target <= 1.5 at scale 1.0: %s)\n", "ratio", verify / base, verify / base <= 1.5 ? "met" : "missed"
    if (http > 0) printf "  %-36s %8.2f s: %.0f entries/s\n", "pak-cdn verify over HTTP (loopback)", http, entries / http
  }' "$results"
