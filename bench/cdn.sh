#!/usr/bin/env bash
# Usage: bench/cdn.sh SCALE [RUNS]
#
# Bakes a world of the given scale once (pak-world, seed 1; pak-slice schema
# 2), then times, RUNS times each (default 3), interleaved:
# - pak-cdn verify of the output on disk, with --jobs set to the number of
#   cores, against the least such a check must do: reading and hashing every
#   shard file once with as many workers (find | xargs -P<cores> sha256sum);
# - pak-cdn verify over HTTP on the loopback, served by the tests' web server
#   (apps/cdn/tests/serve_store.py, Python's http.server), as entries per
#   second. That server is the slower side: the figure is a floor for the
#   client, not its limit.
# Both read from the page cache: one untimed pass warms it first. A verify
# that finds a problem, or a web server that does not start or dies, fails
# the bench instead of giving a time.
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
  find "$store/shards" -type f -print0 | xargs -0 -P"$cores" -n 1000 sha256sum >/dev/null
}

# Starts the web server on the store; sets server_pid and url, or fails the
# bench when the server has not said its port within ten seconds.
start_server() {
  local port_file=$work/cdn-server-port port
  : >"$port_file"
  "$python" "$root/apps/cdn/tests/serve_store.py" "$store" >"$port_file" &
  server_pid=$!
  for _ in $(seq 1 100); do
    if [ -s "$port_file" ] || ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  port=$(head -n 1 "$port_file")
  if ! [[ $port =~ ^[0-9]+$ ]] || ! kill -0 "$server_pid" 2>/dev/null; then
    echo "bench: the web server did not start" >&2
    exit 1
  fi
  url="http://127.0.0.1:$port/"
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
# One timed run: appends "<name>\t<seconds>" to the results and says so; a
# run that fails (a verify that finds a problem or cannot reach the server)
# ends the bench. The command runs in this shell, not in a substitution,
# so that its status is seen.
timed() {
  local name=$1 start end seconds status=0
  shift
  start=$(date +%s.%N)
  "$@" >"$work/cdn-last.out" || status=$?
  end=$(date +%s.%N)
  if [ "$status" != 0 ]; then
    echo "bench: run $run: $name failed with status $status:" >&2
    tail -n 20 "$work/cdn-last.out" >&2
    exit 1
  fi
  seconds=$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }')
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
    printf "  %-36s %8.2f s\n", sprintf("read + hash every shard, %d workers", cores), base
    printf "  %-36s %8.2f (target <= 1.5 at scale 1.0: %s)\n", "ratio", verify / base, verify / base <= 1.5 ? "met" : "missed"
    if (http > 0) printf "  %-36s %8.2f s: %.0f entries/s\n", "pak-cdn verify over HTTP (loopback)", http, entries / http
  }' "$results"
