#!/usr/bin/env bash
# Usage: bench/scale.sh SCALE [RUNS]
#
# Generates a world of the given scale once (pak-world, seed 1; 1.0 is the
# size of a retail install), then runs one interleaved series, RUNS times
# each (default 3): pak-slice schema 2, pak-slice schema 1, pak-baseline
# on one thread ("baseline"), on two ("baseline2") and on as many as the
# bench has cores ("baselineN", N from nproc, which taskset narrows), and the
# longest chain of link creates in one directory alone ("chain":
# pak-baseline --link-chain, the links of the largest namespace on one
# thread after reading and hashing; its "link chain" phase is the limit of a
# bake on any number of cores, as the kernel creates the names of one
# directory one at a time). The baseline is the
# floor: exactly the unavoidable work of a schema-2 bake (read every entry
# into memory, hash each, one file per distinct content, one link per entry,
# in the layout pak-slice writes) and nothing else. Every run writes into a
# fresh output directory on the same file system as the world. Prints
# medians, the ratio of every run to both floors (wall clock, and CPU time,
# which a busy machine disturbs less), peak resident memory of every run
# against the bundle's bytes, time per entry (also counting the write-back
# of the output, which decides how time per entry compares across scales),
# and a phase table: where pak-slice's time goes (its
# PAK_SLICE_LOG=pak_slice::timing=info lines) beside the baseline's own
# phases on one and two threads.
#
# Then, per schema, a fresh bake and re-bakes into its complete output: of
# the same world, after a patch to the local DAT file (300 of its files
# changed at scale 1.0), after every input was touched, after the local DAT
# file was replaced by the next seed's, and with --full; warm, and
# cold (page cache dropped, inputs read back into it; needs root), reported
# as ratios to the fresh bake.
#
# Last, time per entry against the series of a smaller scale (0.1 unless
# PAK_BENCH_COMPARE_SCALE says otherwise) run earlier in the same work
# directory, if there is one made by the same binaries from a world of the
# same generator and seed (each series records a fingerprint of them): run
# that scale first. The targets are those of scale 1.0 and are judged only
# for a run of that scale.
#
# Environment: PAK_BENCH_WORK (worlds and outputs; default build/bench-work),
# PAK_BENCH_BUILD (build directory; default build/bench), PAK_BENCH_SEED,
# PAK_BENCH_SKIP_BUILD (set: use the binaries already in PAK_BENCH_BUILD),
# PAK_BENCH_COMPARE_SCALE, PAK_BENCH_SETTLE_SECONDS (the wait after outputs are
# removed to make room; default 90).
# Needs bash, cmake, awk and GNU time (/usr/bin/time, Debian package "time").
# Room: each run's output stays until the report is printed (a scale-1.0
# output is about 1.6 GB and 1.7 million files and links); removing them can
# take much longer than making them on a busy disk.
set -euo pipefail

scale=${1:?usage: bench/scale.sh SCALE [RUNS]}
runs=${2:-3}
seed=${PAK_BENCH_SEED:-1}
root=$(cd "$(dirname "$0")/.." && pwd)
build=${PAK_BENCH_BUILD:-$root/build/bench}
work=${PAK_BENCH_WORK:-$root/build/bench-work}

if [ ! -x /usr/bin/time ]; then
  echo "bench: /usr/bin/time is missing (Debian package time; bash scripts/setup.sh installs it)" >&2
  exit 2
fi

if [ -z "${PAK_BENCH_SKIP_BUILD:-}" ]; then
  echo "bench: building pak-slice, pak-world and pak-baseline (Release) in $build" >&2
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DPAK_BUILD_TESTS=OFF -DPAK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" -j"$(nproc)" --target pak-slice pak-world pak-baseline >/dev/null
fi
pak_slice=$build/apps/tools/pak-slice
pak_world=$build/apps/world/pak-world
pak_baseline=$build/bench/pak-baseline
# The cores the bench may run on: pak-slice uses as many by default.
cores=$(nproc)

# ---- the world, generated once per seed and scale ----
make_world() {  # directory pak-world-arguments...
  local directory=$1
  shift
  if [ ! -f "$directory/.complete" ] || [ "$pak_world" -nt "$directory/.complete" ]; then
    rm -rf "$directory"
    mkdir -p "$directory"
    "$pak_world" "$@" --scale "$scale" --output "$directory" >&2
    touch "$directory/.complete"
  fi
}
world=$work/world-$scale-seed$seed
make_world "$world" --seed "$seed"
inputs=(--input "$world/core.tma" --eor-portal "$world/client_portal.dat"
        --eor-cell "$world/client_cell_1.dat" --eor-local "$world/client_local_English.dat")

# What a series' figures depend on besides the scale: the binaries that ran
# and the generator and seed of its world. Series compare only when equal.
fingerprint=$( { sha256sum "$pak_slice" "$pak_baseline" "$pak_world" | awk '{ print $1 }'; echo "seed $seed"; } |
  sha256sum | awk '{ print $1 }')
# Whether the targets, set for a retail install, apply to this run.
full_scale=$(awk -v s="$scale" 'BEGIN { print (s + 0 == 1) ? 1 : 0 }')

# The kernel's write-back settings and, in a virtual machine, free page
# reporting (free memory handed back to the host, every page of which must
# be backed again on first touch; a scale-1.0 run touches gigabytes) can move
# time per entry between scales more than the tool's own work does. They are
# read here and printed with the figures.
reporting_order=$(cat /sys/module/page_reporting/parameters/page_reporting_order 2>/dev/null || echo none)
vm_setting() { printf "%s %s" "$1" "$(cat "/proc/sys/vm/$1")"; }
kernel_settings="$(vm_setting dirty_background_ratio), $(vm_setting dirty_background_bytes), $(vm_setting dirty_ratio), $(vm_setting dirty_bytes), $(vm_setting dirty_expire_centisecs), free page reporting order $reporting_order"

# ---- one interleaved series ----
results=$work/results-$scale.tsv
logs=$work/logs-$scale
trash=$work/trash-$scale
rm -rf "$logs" "$trash" "$results.fingerprint"
mkdir -p "$logs" "$trash"
: >"$results"
output=$work/out
previous=earlier
# Removing a million files can take minutes on a busy disk, so finished
# outputs are set aside by renaming and removed after the report; only when
# the file system runs short of room or inodes for the next run are they
# removed in between (untimed).
needed_inodes=$(awk -v s="$scale" 'BEGIN { printf "%d", 2500000 * s + 10000 }')
needed_kb=$(awk -v s="$scale" 'BEGIN { printf "%d", 2500000 * s + 10000 }')
make_room() {
  local free_inodes free_kb
  read -r free_inodes free_kb < <(df --output=iavail,avail "$work" | tail -1)
  if [ "$free_inodes" -lt "$needed_inodes" ] || [ "$free_kb" -lt "$needed_kb" ]; then
    echo "bench: removing earlier outputs to make room" >&2
    rm -rf "$trash"
    mkdir -p "$trash"
    # For a minute or more after a large delete the file system skips the
    # freed inodes one by one when it makes a file, which slows every shard
    # file and link of the next run: written back and waited out first.
    sync
    sleep "${PAK_BENCH_SETTLE_SECONDS:-90}"
  fi
}


for run in $(seq 1 "$runs"); do
  for tool in schema2 schema1 baseline baseline2 baselineN chain; do
    if [ -e "$output" ]; then mv "$output" "$trash/$previous"; fi
    make_room
    # Earlier runs' dirty pages are written back now, not during this run.
    sync
    log=$logs/$tool-$run
    case $tool in
      schema2) command=("$pak_slice" --manifest-version 2) ;;
      schema1) command=("$pak_slice" --manifest-version 1) ;;
      baseline) command=("$pak_baseline" --threads 1) ;;
      baseline2) command=("$pak_baseline" --threads 2) ;;
      baselineN) command=("$pak_baseline" --threads "$cores") ;;
      chain) command=("$pak_baseline" --link-chain) ;;
    esac
    start=$(date +%s.%N)
    PAK_SLICE_LOG=pak_slice::timing=info /usr/bin/time -v -o "$log.time" \
      "${command[@]}" "${inputs[@]}" --output "$output" >"$log.out" 2>"$log.err" || {
      echo "bench: $tool run $run failed; see $log.err" >&2
      exit 1
    }
    end=$(date +%s.%N)
    # What the run left in the page cache, written back: at scale 1.0 part of
    # it is written back during the run and part after, at small scales all
    # of it after. Timing the rest makes runs of different scales comparable.
    sync -f "$output"
    synced=$(date +%s.%N)
    previous=$tool-$run
    awk -v tool="$tool" -v run="$run" -v start="$start" -v end="$end" -v synced="$synced" '
      /Maximum resident set size/ { rss = $NF }
      /User time/ { user = $NF }
      /System time/ { sys = $NF }
      END {
        printf "%s\t%s\twall\t%.3f\n", tool, run, end - start
        printf "%s\t%s\tsynced\t%.3f\n", tool, run, synced - start
        printf "%s\t%s\trss_kb\t%s\n%s\t%s\tuser\t%s\n%s\t%s\tsys\t%s\n", tool, run, rss, tool, run, user, tool, run, sys
        printf "%s\t%s\tcpu\t%.2f\n", tool, run, user + sys
      }' "$log.time" >>"$results"
    # pak-slice logs its phases on standard error, pak-baseline prints them.
    sed -n 's/.*phase \(.*\) took \([0-9.]*\) ms.*/\1\t\2/p' "$log.err" "$log.out" |
      awk -F'\t' -v tool="$tool" -v run="$run" '{ printf "%s\t%s\tphase:%s\t%s\n", tool, run, $1, $2 / 1000 }' >>"$results"
    if [ "$tool" = baseline ]; then
      # "pak-baseline: N entries, D distinct contents, B bytes in S s"
      awk -v run="$run" '/^pak-baseline: [0-9]+ entries/ { printf "world\t%s\tentries\t%s\nworld\t%s\tdistinct\t%s\nworld\t%s\tbytes\t%s\n", run, $2, run, $4, run, $7 }' \
        "$log.out" >>"$results"
    fi
    echo "bench: run $run $tool $(awk -v t="$tool" -v r="$run" '$1 == t && $2 == r && $3 == "wall" { print $4 " s" }' "$results")" >&2
  done
done
if [ -e "$output" ]; then mv "$output" "$trash/$previous"; fi
# Written once the series is complete: a killed series has none.
echo "$fingerprint" >"$results.fingerprint"

# ---- re-bakes into a complete previous output ----
# Per schema and run, each timed into the output of the one before: a fresh
# bake; the same world again, warm and then cold; after a patch (the local
# DAT file of the same world with a few hundred files changed), cold, and
# back, warm; after every input file was touched but not changed, warm and
# cold; after the local DAT file was replaced by the next seed's (every one
# of its files other), cold; and the full re-bake (--full, which compares
# every shard file), cold. Reported as ratios to
# the fresh bake. Cold is as users meet a re-bake: the page cache dropped,
# then the inputs read back into it, so that only the output is cold (the
# bench needs root for that; without it the cold cases are left out).
# A patch of a few hundred files at scale 1.0, as many per file at other scales.
patched_files=$(awk -v s="$scale" 'BEGIN { n = int(300 * s + 0.5); print (n < 10) ? 10 : n }')
patched_world=$work/world-$scale-seed$seed-patch$patched_files
make_world "$patched_world" --seed "$seed" --patch-local "$patched_files"
replaced_world=$work/world-$scale-seed$((seed + 1))
make_world "$replaced_world" --seed "$((seed + 1))"
changed_inputs=("${inputs[@]:0:6}" --eor-local "$patched_world/client_local_English.dat")
replaced_inputs=("${inputs[@]:0:6}" --eor-local "$replaced_world/client_local_English.dat")
input_files=("$world/core.tma" "$world/client_portal.dat" "$world/client_cell_1.dat"
             "$world/client_local_English.dat" "$patched_world/client_local_English.dat"
             "$replaced_world/client_local_English.dat")
can_drop_caches=
if [ -w /proc/sys/vm/drop_caches ]; then can_drop_caches=yes; else
  echo "bench: cannot drop the page cache (not root): the cold re-bakes are left out" >&2
fi
rebakes=$work/rebakes-$scale.tsv
: >"$rebakes"
timed_bake() {  # label schema run cold|warm inputs...
  local label=$1 schema=$2 run=$3 temperature=$4 start end
  shift 4
  sync
  if [ "$temperature" = cold ]; then
    [ -n "$can_drop_caches" ] || return 0
    echo 3 >/proc/sys/vm/drop_caches
    cat "${input_files[@]}" >/dev/null
  fi
  start=$(date +%s.%N)
  PAK_SLICE_LOG=pak_slice::timing=info "$pak_slice" --manifest-version "$schema" "$@" --output "$output" \
    >/dev/null 2>"$logs/$label$schema-$run.err" || {
    echo "bench: $label schema $schema run $run failed; see $logs/$label$schema-$run.err" >&2
    exit 1
  }
  end=$(date +%s.%N)
  printf "%s\t%s\t%.3f\n" "$label$schema" "$run" "$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')" >>"$rebakes"
}
for run in $(seq 1 "$runs"); do
  for schema in 2 1; do
    # Every earlier output goes first (untimed). Kept, a dozen outputs and
    # their inodes fill the page cache, and the kernel evicts the newest
    # pages first: a warm re-bake would be timed reading its own previous
    # output back from disk.
    if [ -e "$output" ]; then mv "$output" "$trash/rebake-$schema-$run"; fi
    echo "bench: removing earlier outputs before a fresh bake and its re-bakes" >&2
    rm -rf "$trash"
    mkdir -p "$trash"
    timed_bake fresh "$schema" "$run" warm "${inputs[@]}"
    timed_bake unchanged "$schema" "$run" warm "${inputs[@]}"
    timed_bake unchanged-cold "$schema" "$run" cold "${inputs[@]}"
    timed_bake changed-cold "$schema" "$run" cold "${changed_inputs[@]}"
    timed_bake changed "$schema" "$run" warm "${inputs[@]}"
    # Touched a while before the bake, as a copy or an installer leaves files:
    # a file changed in the last moments before a bake is read again by the next.
    touch "${input_files[@]:0:4}"
    sleep 1
    timed_bake touched "$schema" "$run" warm "${inputs[@]}"
    touch "${input_files[@]:0:4}"
    sleep 1
    timed_bake touched-cold "$schema" "$run" cold "${inputs[@]}"
    timed_bake replaced-cold "$schema" "$run" cold "${replaced_inputs[@]}"
    timed_bake full-cold "$schema" "$run" cold --full "${inputs[@]}"
    echo "bench: run $run schema $schema fresh/unchanged/unchanged cold/patched cold/patched/touched/touched cold/replaced cold/full cold $(awk -v r="$run" -v s="$schema" '$2 == r && $1 ~ s"$" { printf "%s ", $3 }' "$rebakes")s" >&2
  done
done
if [ -e "$output" ]; then mv "$output" "$trash/rebake-last"; fi

# ---- report ----
# The median of the values kept under `key` in `values` (space-separated), 0 for none.
awk_median='
  function median(key,    n, i, j, t, v) {
    n = split(values[key], v, " ")
    for (i = 2; i <= n; i++) for (j = i; j > 1 && v[j - 1] + 0 > v[j] + 0; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    if (n == 0) return 0
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }'
awk -F'\t' -v scale="$scale" -v runs="$runs" -v seed="$seed" -v kernel="$kernel_settings" -v full_scale="$full_scale" \
  -v cores="$cores" "$awk_median"'
  # The targets, against the floor on one thread: schema 2 at most 0.8 of
  # its wall time (the level of the floor on two threads) and 1.2 of its CPU
  # time, schema 1 at most 0.7 of its wall time.
  function targets(    base, ratio2, cpu2, ratio1) {
    base = median("baseline" SUBSEP "wall")
    ratio2 = median("schema2" SUBSEP "wall") / base; ratio1 = median("schema1" SUBSEP "wall") / base
    cpu2 = median("schema2" SUBSEP "cpu") / median("baseline" SUBSEP "cpu")
    printf "targets (scale 1.0): schema 2 <= 0.80 x baseline wall: %.2f (%s), <= 1.20 x baseline cpu: %.2f (%s); schema 1 <= 0.70 x baseline wall: %.2f (%s)\n",
      ratio2, ratio2 <= 0.8 ? "met" : "missed", cpu2, cpu2 <= 1.2 ? "met" : "missed", ratio1, ratio1 <= 0.7 ? "met" : "missed"
  }
  # On many cores the limit is the chain of link creates in one directory:
  # schema 2 at most the floor on the cores the bench has (on two cores, the
  # floor on two threads) and, on 8 or more, within 1.2 of the chain alone.
  function core_targets(    bake, floor_n, chain, line) {
    bake = median("schema2" SUBSEP "wall"); floor_n = median("baselineN" SUBSEP "wall")
    chain = median("chain" SUBSEP "phase:link chain")
    line = sprintf("targets (scale 1.0, %d cores): schema 2 <= baselineN (floor on %d threads): %.2f (%s)", cores, cores,
      bake / floor_n, bake <= floor_n ? "met" : "missed")
    if (cores >= 8) line = line sprintf("; schema 2 <= 1.20 x the link chain alone (%.2f s): %.2f (%s)", chain,
      bake / chain, bake <= 1.2 * chain ? "met" : "missed")
    print line
  }
  {
    key = $1 SUBSEP $3
    values[key] = (key in values) ? values[key] " " $4 : $4
    if ($3 ~ /^phase:/ && !(($3) in seen)) { seen[$3] = 1; phases[++phase_count] = $3 }
  }
  END {
    entries = median("world" SUBSEP "entries"); distinct = median("world" SUBSEP "distinct")
    bytes = median("world" SUBSEP "bytes")
    printf "\nworld: scale %s, seed %s: %d entries, %d distinct contents (%.1f %% repeated), bundle %.1f MB\n",
      scale, seed, entries, distinct, 100 * (entries - distinct) / entries, bytes / 1e6
    printf "series: %d runs each, interleaved (schema 2, schema 1, baseline on one thread, baseline2 on two, baselineN on every core, chain: the link chain alone), fresh output directory per run\n", runs
    printf "kernel: %s\n\n", kernel
    base = median("baseline" SUBSEP "wall"); base2 = median("baseline2" SUBSEP "wall")
    limit_kb = (1.25 * bytes + 64 * 1048576) / 1024
    cpu_base = median("baseline" SUBSEP "cpu"); cpu_base2 = median("baseline2" SUBSEP "cpu")
    printf "%-9s %8s %8s %8s %8s %10s %10s %10s %10s %12s %11s %9s %9s\n", "run", "wall s", "user s", "sys s", "cpu s",
      "wall/base", "wall/base2", "cpu/base", "cpu/base2", "peak RSS MB", "RSS/bundle", "us/entry", "+sync"
    tool_count = split("schema2 schema1 baseline baseline2 baselineN chain", tools, " ")
    for (t = 1; t <= tool_count; t++) {
      tool = tools[t]; wall = median(tool SUBSEP "wall"); rss = median(tool SUBSEP "rss_kb"); cpu = median(tool SUBSEP "cpu")
      printf "%-9s %8.2f %8.2f %8.2f %8.2f %10.2f %10.2f %10.2f %10.2f %12.1f %10.2fx %9.1f %9.1f\n", tool, wall,
        median(tool SUBSEP "user"), median(tool SUBSEP "sys"), cpu, wall / base, wall / base2, cpu / cpu_base, cpu / cpu_base2,
        rss * 1024 / 1e6, rss * 1024 / bytes, 1e6 * wall / entries, 1e6 * median(tool SUBSEP "synced") / entries
    }
    chain = median("chain" SUBSEP "phase:link chain")
    printf "link chain alone (the largest namespace'"'"'s links in one directory, on one thread): %.2f s; schema 2 %.2f x it; baselineN: the floor on %d threads\n",
      chain, median("schema2" SUBSEP "wall") / chain, cores
    printf "(base: the floor on one thread, base2: on two; us/entry: wall time per bundle entry; +sync: the same until the output is written back to disk)\n\n"
    if (full_scale) { targets(); core_targets() } else printf "targets: set for scale 1.0, not judged at scale %s\n", scale
    printf "memory: peak RSS <= 1.25 x bundle + 64 MiB = %.1f MB: schema 2 %.1f MB (%s), schema 1 %.1f MB (%s)\n",
      limit_kb * 1024 / 1e6, median("schema2" SUBSEP "rss_kb") * 1024 / 1e6,
      median("schema2" SUBSEP "rss_kb") <= limit_kb ? "met" : "missed",
      median("schema1" SUBSEP "rss_kb") * 1024 / 1e6, median("schema1" SUBSEP "rss_kb") <= limit_kb ? "met" : "missed"
    printf "\nwhere pak-slice time goes, beside the floor on one and two threads (median seconds per phase, share of the run):\n"
    printf "%-14s %18s %18s %18s %18s %18s %18s\n", "phase", "schema 2", "schema 1", "baseline", "baseline2", "baselineN", "chain"
    for (p = 1; p <= phase_count; p++) {
      name = substr(phases[p], 7)
      printf "%-14s", name
      for (t = 1; t <= tool_count; t++) {
        key = tools[t] SUBSEP phases[p]
        if (key in values) {
          value = median(key)
          printf " %9.2f (%4.1f %%)", value, 100 * value / median(tools[t] SUBSEP "wall")
        } else {
          printf " %18s", "-"
        }
      }
      printf "\n"
    }
  }' "$results"

floor=$(awk -F'\t' "$awk_median"'$1 == "baseline" && $3 == "wall" { values["w"] = ("w" in values) ? values["w"] " " $4 : $4 }
  END { print median("w") }' "$results")
awk -F'\t' -v floor="$floor" -v cores="$(nproc)" -v patched="$patched_files" "$awk_median"'
  { values[$1] = ($1 in values) ? values[$1] " " $3 : $3 }
  function cell(key, fresh) {
    if (!(key in values)) return sprintf("%16s", "-")
    return sprintf("%7.2f (%.3fx)", median(key), median(key) / fresh)
  }
  function verdict(key, fresh, limit) {
    if (!(key in values)) return "not measured"
    return sprintf("%.3f %s", median(key) / fresh, median(key) / fresh <= limit ? "met" : "missed")
  }
  END {
    printf "\nre-bakes into the complete previous output (median wall s, ratio to a fresh bake of the same series):\n"
    printf "%-7s %8s %16s %16s %16s %16s %16s %16s %16s %16s\n", "schema", "fresh s", "unchanged", "unchanged cold",
      "patched cold", "patched", "touched", "touched cold", "replaced cold", "--full cold"
    for (schema = 2; schema >= 1; schema--) {
      fresh = median("fresh" schema)
      printf "%-7s %8.2f %s %s %s %s %s %s %s %s\n", schema, fresh, cell("unchanged" schema, fresh),
        cell("unchanged-cold" schema, fresh), cell("changed-cold" schema, fresh), cell("changed" schema, fresh),
        cell("touched" schema, fresh), cell("touched-cold" schema, fresh), cell("replaced-cold" schema, fresh),
        cell("full-cold" schema, fresh)
    }
    printf "(patched: %d local DAT files changed; replaced: the local DAT file of the next seed)\n", patched
    printf "(cold: page cache dropped, then the inputs read back into it; the floor on one thread of the same run: %.2f s; %d cores)\n", floor, cores
    fresh = median("fresh2")
    printf "targets (scale 1.0, schema 2): unchanged cold <= 0.10: %s; unchanged warm <= 0.05: %s; patched cold <= 0.15: %s; touched cold <= 0.50: %s\n",
      verdict("unchanged-cold2", fresh, 0.10), verdict("unchanged2", fresh, 0.05), verdict("changed-cold2", fresh, 0.15),
      verdict("touched-cold2", fresh, 0.50)
  }' "$rebakes"

# ---- time per entry against a smaller scale ----
# Measured until the output is on disk: a small run exits before the kernel
# begins writing its output back, a scale-1.0 run pays for part of that
# write-back while it runs, so wall time alone compares different work.
# Only growth counts against the target: a large run that costs less per
# entry says nothing against how the tool scales.
compare_scale=${PAK_BENCH_COMPARE_SCALE:-0.1}
compared=$work/results-$compare_scale.tsv
if [ "$compare_scale" != "$scale" ] && [ -f "$compared" ] &&
   [ "$(cat "$compared.fingerprint" 2>/dev/null)" != "$fingerprint" ]; then
  printf "\ntime per entry: the series of scale %s came from other binaries or another world (or did not finish): nothing to compare\n" \
    "$compare_scale"
elif [ "$compare_scale" != "$scale" ] && [ -f "$compared" ]; then
  awk -F'\t' -v scale="$scale" -v other="$compare_scale" -v when="$(date -r "$compared" '+%F %R')" \
    -v full_scale="$full_scale" "$awk_median"'
    function per_entry(file, tool, measure) {
      return 1e6 * median(file SUBSEP tool SUBSEP measure) / median(file SUBSEP "world" SUBSEP "entries")
    }
    function growth(tool, measure) { return 100 * (per_entry(1, tool, measure) / per_entry(2, tool, measure) - 1) }
    FNR == 1 { file++ }
    {
      key = file SUBSEP $1 SUBSEP $3
      values[key] = (key in values) ? values[key] " " $4 : $4
    }
    END {
      printf "\ntime per entry, scale %s against scale %s (its series of %s; us per entry, medians):\n", scale, other, when
      tool_count = split("schema2 schema1 baseline baseline2", tools, " ")
      # A series killed part way leaves some of its figures only.
      complete = median(2 SUBSEP "world" SUBSEP "entries") > 0
      for (t = 1; t <= tool_count; t++) complete = complete && median(2 SUBSEP tools[t] SUBSEP "synced") > 0
      if (!complete) { printf "(that series did not finish: nothing to compare)\n"; exit }
      printf "%-9s %31s %31s\n", "run", "wall", "until on disk"
      for (t = 1; t <= tool_count; t++) {
        tool = tools[t]
        printf "%-9s %8.1f against %5.1f (%+4.0f %%) %8.1f against %5.1f (%+4.0f %%)\n", tool,
          per_entry(1, tool, "wall"), per_entry(2, tool, "wall"), growth(tool, "wall"),
          per_entry(1, tool, "synced"), per_entry(2, tool, "synced"), growth(tool, "synced")
      }
      g2 = growth("schema2", "synced"); g1 = growth("schema1", "synced")
      if (!full_scale) {
        printf "target: set for scale 1.0 against 0.1, not judged at scale %s\n", scale
        exit
      }
      printf "target: at most 15 %% more per entry until on disk: schema 2 %+.0f %% (%s), schema 1 %+.0f %% (%s)\n",
        g2, g2 <= 15 ? "met" : "missed", g1, g1 <= 15 ? "met" : "missed"
    }' "$results" "$compared"
fi

echo "bench: removing the outputs" >&2
rm -rf "$trash"
