#!/usr/bin/env bash
# fuzz.sh [seconds]: builds the libFuzzer targets with clang and runs each
# for the given time (default 60 s) from its seed corpus, all at once.
# Fails on any crash or sanitizer report.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
secs=${1:-60}
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" fuzz
shopt -s nullglob
targets=("$top"/build/fuzz/fuzz/*_fuzz)
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for t in "${targets[@]}"; do
  name=$(basename "$t")
  mkdir -p "$work/$name"
  corpus=("$work/$name")
  [ -d "$top/fuzz/corpus/$name" ] && corpus+=("$top/fuzz/corpus/$name")
  ( cd "$work/$name" && "$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 "${corpus[@]}" \
      >"$work/$name.log" 2>&1 ) &
  pids+=($!)
done
status=0
i=0
for pid in "${pids[@]}"; do
  name=$(basename "${targets[$i]}")
  if wait "$pid"; then
    echo "fuzz $name: ok ($(grep -Eo '#[0-9]+' "$work/$name.log" | tail -1) runs)"
  else
    echo "fuzz $name: FAILED"; tail -60 "$work/$name.log"; status=1
  fi
  i=$((i+1))
done
exit $status
