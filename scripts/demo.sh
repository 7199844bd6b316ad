#!/usr/bin/env bash
# Installs what is missing, builds pak-slice and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)" --target pak-slice
./build/release/apps/tools/pak-slice --help
