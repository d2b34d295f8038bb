#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan]
#   release: optimised, warnings as errors, in build/release
#   asan:    AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTIDEWHARF_WERROR=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTIDEWHARF_WERROR=ON -DTIDEWHARF_SANITIZE=ON) ;;
  *) echo "usage: scripts/build.sh [release|asan]" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "build/$kind" "${flags[@]}" "${launcher[@]}" >/dev/null
cmake --build "build/$kind" -j "$(nproc)"
