#!/usr/bin/env bash
# Builds one configuration: scripts/build.sh [release|asan|fuzz]
#   release: optimised, warnings as errors, in build/release
#   asan:    AddressSanitizer + UndefinedBehaviorSanitizer, in build/asan
#   fuzz:    the libFuzzer targets of fuzz/, by clang with both sanitizers,
#            in build/fuzz
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
targets=()
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release -DTIDEWHARF_WERROR=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 -DTIDEWHARF_WERROR=ON -DTIDEWHARF_SANITIZE=ON) ;;
  fuzz)
    flags=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O2 -DCMAKE_CXX_COMPILER=clang++-14 -DTIDEWHARF_WERROR=ON
           -DTIDEWHARF_SANITIZE=ON -DTIDEWHARF_FUZZ=ON -DTIDEWHARF_TESTS=OFF -DTIDEWHARF_STANDIN=OFF)
    targets=(--target fuzz) ;;
  *) echo "usage: scripts/build.sh [release|asan|fuzz]" >&2; exit 2 ;;
esac
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "build/$kind" "${flags[@]}" "${launcher[@]}" >/dev/null
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
