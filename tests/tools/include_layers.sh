#!/usr/bin/env bash
# Every include in src/ runs downward: a folder may include its own layer or a lower one, never a higher
# one. A folder that is not in the table fails too, so a new subsystem gets its layer when it is added.
set -euo pipefail
cd "${1:?source folder}/src"

declare -A layer=(
  [util]=0 [text]=0
  [platform]=1
  [records]=2 [storage]=2 [i18n]=2
  [core]=3 [routing]=3 [profiles]=3 [proxy]=3 [nodes]=3 [tun]=3 [ai]=3 [program_proxy]=3 [update]=3
  [app]=4 [shell]=5
)

status=0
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
    fi
  done < <(grep -rnE '^#include "[a-z_0-9]+/' "$from" || true)
done
if ((status == 0)); then echo "every include runs downward"; fi
exit $status
