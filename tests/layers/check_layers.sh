#!/usr/bin/env bash
# Fails when a core folder includes a folder it may not use, or when the core
# includes widget code. The layers, from the bottom up:
#   base <- metadata <- settings, trimming, conversion <- engine <- run
# and gui/ and cli/ stand over run.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root/core"

declare -A allowed=(
  [base]=""
  [metadata]="base"
  [settings]="base metadata"
  [trimming]="base metadata"
  [conversion]="base metadata"
  [engine]="base metadata settings trimming conversion"
  [run]="base metadata settings trimming conversion engine"
)

status=0
for folder in "${!allowed[@]}"; do
  while IFS= read -r line; do
    file=${line%%:*}
    used=$(sed -E 's/.*#include "([a-z_]+)\/.*/\1/' <<<"$line")
    [[ "$used" == "$folder" ]] && continue
    if [[ " ${allowed[$folder]} " != *" $used "* ]]; then
      echo "core/$file: $folder may not include $used/" >&2
      status=1
    fi
  done < <(grep -HnE '#include "[a-z_]+/' "$folder"/*.h "$folder"/*.cpp 2>/dev/null || true)
  if grep -HnE '#include "[a-z_0-9]+\.h"' "$folder"/*.h "$folder"/*.cpp 2>/dev/null; then
    echo "core/$folder: includes must name their folder" >&2
    status=1
  fi
done
if grep -rnE '#include <(QtWidgets|QtGui|QWidget|QApplication|QGuiApplication)' . ; then
  echo "core/ must not include widget or GUI headers" >&2
  status=1
fi
exit $status
