#!/usr/bin/env bash
# Installs what the build needs, builds optimised and runs orvexd in the
# foreground on a fresh data directory under run/. Stop it with Ctrl-C.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
stamp=$(date +%Y%m%d-%H%M%S)
data="$top/run/data-$stamp"
mkdir -p "$data"
echo "data directory: $data"
exec "$top/build/release/server/orvexd" "$@"
