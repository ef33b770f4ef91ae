#!/usr/bin/env bash
# Installs what the build needs, builds optimised, installs the archive
# helpers into run/etc/ and runs orvexd in the foreground with run/ as its
# home, on a fresh data directory under run/, on port 4800 (or ORVEX_PORT).
# Extra arguments go to orvexd. Stop it with
#   build/release/admin/tarquel -d 4800@localhost -K
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" release
cmake --install "$top/build/release" --prefix "$top/run" >/dev/null
stamp=$(date +%Y%m%d-%H%M%S)
data="$top/run/data-$stamp"
mkdir -p "$data"
echo "data directory: $data"
port=${ORVEX_PORT:-4800}
echo "stop it with: $top/build/release/admin/tarquel -d $port@localhost -K"
exec "$top/build/release/server/orvexd" -H "$top/run" -s "$data" -p "$port" -loglevel 1 "$@"
