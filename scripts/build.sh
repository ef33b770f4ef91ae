#!/usr/bin/env bash
# build.sh release|test|clang|fuzz: configures and builds one of the builds
# under build/<kind>; JOBS sets the parallel jobs (default: every core).
# test and clang are the same sanitized build of the tests (and, for clang,
# the benchmarks) with GCC and with clang, so both keep the warnings clean.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
kind=${1:-release}
jobs=${JOBS:-$(nproc)}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=Release -DORVEX_TESTS=OFF) ;;
  test)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORVEX_SANITIZE=ON -DORVEX_BENCH=OFF) ;;
  clang)   args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORVEX_SANITIZE=ON
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DORVEX_FUZZ=ON -DORVEX_TESTS=OFF -DORVEX_BENCH=OFF
                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "usage: build.sh release|test|clang|fuzz" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$kind" -G Ninja "${args[@]}" >/dev/null
cmake --build "$top/build/$kind" -j "$jobs"
