#!/usr/bin/env bash
# Every include in src/ runs downward: a folder may include its own layer or a lower one, never a higher
# one, and no two folders may reach each other through their includes, even on one layer. A folder that
# is not in the table fails too, so a new subsystem gets its layer when it is added. src/README.md says
# why the folders stand in this order.
set -euo pipefail
cd "${1:?source folder}/src"

declare -A layer=(
  [util]=0 [text]=0
  [platform]=1
  [records]=2 [storage]=2 [i18n]=2
  [proxy]=3 [config]=3
  [core]=4
  [routing]=5
  [profiles]=6
  [nodes]=7 [tun]=7
  [ai]=8 [program_proxy]=8 [update]=8
  [app]=9
  [shell]=10
)

status=0
edges=()
for dir in */; do
  from=${dir%/}
  if [[ -z ${layer[$from]+set} ]]; then
    echo "src/$from has no layer in tests/tools/include_layers.sh"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    to=$(sed -E 's/^#include "([a-z_0-9]+)\/.*/\1/' <<<"$text")
    if [[ -z ${layer[$to]+set} ]]; then
      echo "$file:$line includes $to, which has no layer"
      status=1
    elif ((layer[$to] > layer[$from])); then
      echo "$file:$line: $from (layer ${layer[$from]}) includes $to (layer ${layer[$to]})"
      status=1
    elif [[ $to != "$from" ]]; then
      edges+=("$to $from")
    fi
  done < <(grep -rnE '^#include "[a-z_0-9]+/' "$from" || true)
done

# Includes between folders of one layer are allowed, a loop among them is not: tsort names the folders
# of any loop in the graph of folder includes.
if ((${#edges[@]})); then
  if ! loop=$(printf '%s\n' "${edges[@]}" | sort -u | tsort 2>&1 >/dev/null); then
    echo "the folders include each other in a loop:"
    sed -nE 's/^tsort: ([a-z_0-9]+)$/  \1/p' <<<"$loop"
    status=1
  fi
fi
if ((status == 0)); then echo "every include runs downward"; fi
exit $status
