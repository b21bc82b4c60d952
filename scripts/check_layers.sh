#!/usr/bin/env bash
# Fails when a source file includes a header of a layer above its own.
# The layers, bottom first: run, config, ftn, msgbase, outbound, inbound,
# then manager, post and maint (side by side), then the driver in src/.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    run) echo 0 ;; config) echo 1 ;; ftn) echo 2 ;; msgbase) echo 3 ;;
    outbound) echo 4 ;; inbound) echo 5 ;; manager | post | maint) echo 6 ;;
    *) echo 9 ;;  # the driver (headers directly in src/) and anything unknown
  esac
}

bad=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
  layer=${file#src/}
  layer=${layer%%/*}
  dir=${target%%/*}
  [ "$target" = build_info.h ] && continue  # generated version text, for every layer
  [ "$dir" = "$target" ] && dir=driver
  if [ "$(rank "$dir")" -gt "$(rank "$layer")" ]; then
    echo "$file:$line: includes \"$target\" from a layer above $layer"
    bad=1
  fi
done < <(grep -rn --include='*.h' --include='*.cc' '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src/*/)

# The FTN formats and rules are pure: no file services, run state or
# system-call seam, and no system I/O header. What they read comes from
# their callers as bytes or through a reader.
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  echo "$file:$line: the ftn layer reads no file: ${rest#*:}"
  bad=1
done < <(grep -rnE --include='*.h' --include='*.cc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*("run/(run|files|sysio)\.h"|<(fstream|fcntl\.h|unistd\.h|dirent\.h|sys/[^>]*)>)' \
  src/ftn/ || true)

if [ "$bad" -ne 0 ]; then
  echo "Includes must run down the layers: run, config, ftn, msgbase, outbound, inbound," \
       "manager/post/maint, driver; src/ftn includes no file, run-state or seam header."
  exit 1
fi
echo "Layers: every include runs down."
