#!/usr/bin/env bash
# The main command: installs what is missing, builds pak-slice and the world
# generator pak-world, writes a small synthetic install (portal, cell and
# local DAT files and a core archive) into sample/world, and slices it with
# all four inputs into sample/out, then checks the result with pak-cdn verify.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target pak-slice pak-world pak-cdn

world=sample/world
out=sample/out
./build/release/apps/world/pak-world --seed 1 --scale 0.01 --output "$world"
# A fresh output directory, so that what it holds is this run's alone.
rm -rf "$out"
./build/release/apps/tools/pak-slice \
  --input "$world/core.tma" \
  --eor-portal "$world/client_portal.dat" \
  --eor-cell "$world/client_cell_1.dat" \
  --eor-local "$world/client_local_English.dat" \
  --output "$out"
echo
echo "demo: the sliced world is in $out:"
echo "  $out/manifest.json        top-level manifest (schema 2)"
echo "  $out/boot.tma             boot pack around landblock 0xA9B4"
echo "  $out/manifest/*.bin       one catalog per namespace"
echo "  $out/shards/<2 hex>/      $(find "$out/shards" -type f | wc -l) content-addressed shard files"
echo "  $out/shards/<namespace>/  $(find "$out/shards" -type l | wc -l) convention links, one per entry"
echo
echo "demo: pak-cdn verify $out (every catalog, shard, link and the boot pack, as a client reads them):"
./build/release/apps/cdn/pak-cdn verify "$out"
