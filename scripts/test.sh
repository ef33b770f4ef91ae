#!/usr/bin/env bash
# test.sh [test|clang]: installs what the build needs, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer (GCC, or clang) and runs
# every test with ctest.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-test}
case "$kind" in
  test|clang) ;;
  *) echo "usage: test.sh [test|clang]" >&2; exit 2 ;;
esac
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh" "$kind"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$top/build/$kind"
ctest --output-on-failure -j "$(nproc)" --timeout 600
