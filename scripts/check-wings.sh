#!/usr/bin/env bash
# Fails where a file of pak-slice's sources includes a wing above its own, or
# names a header of another wing by its bare name. The wings, from the ground
# up: run < input < boot < output < rebake < release < the driver (the files
# at the top of apps/tools/src).
set -euo pipefail
src="${1:-$(dirname "$0")/../apps/tools/src}"
wings=(run input boot output rebake release)

rank() {
  local i
  for i in "${!wings[@]}"; do
    [[ "${wings[$i]}" == "$1" ]] && { echo "$i"; return; }
  done
  echo "${#wings[@]}"  # the driver
}

status=0
cd "$src"
while IFS= read -r line; do
  file="${line%%:*}"
  included="${line#*#include \"}"
  included="${included%%\"*}"
  own=$(rank "${file%%/*}")
  [[ "$file" == */* ]] || own=${#wings[@]}
  if [[ "$included" != */* ]]; then
    # A bare name: the driver's own headers, at the top of src/.
    if [[ ! -f "$included" ]]; then
      echo "$file includes $included by a bare name" >&2
      status=1
    elif (( own < ${#wings[@]} )); then
      echo "$file (wing ${file%%/*}) includes the driver's $included" >&2
      status=1
    fi
    continue
  fi
  wing="${included%%/*}"
  [[ -d "$wing" ]] || continue  # a library's header (common/, dat/, manifest/, ...)
  if (( $(rank "$wing") > own )); then
    echo "$file (wing ${file%%/*}) includes $included of the higher wing $wing" >&2
    status=1
  fi
done < <(grep -rn '^#include "' --include='*.hpp' --include='*.cpp' . | sed 's|^\./||; s|:[0-9]*:|:|')
exit $status
