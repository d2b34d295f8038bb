#!/usr/bin/env bash
# Installs the dependencies, builds the release and the sanitizer
# configurations and runs every test in both, then gives each fuzz target a
# short run over its seed corpus (scripts/fuzz.sh smoke).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The MCP SDK client that the interop test drives the program with, as locked.
(cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
status=0
echo "== format"
# Every C++ file as .clang-format lays it out; the first difference fails.
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run --Werror || status=1
echo "== layering"
# The dependency rules over every #include (scripts/check-layering.sh).
scripts/check-layering.sh || status=1
for kind in release asan; do
  echo "== $kind build"
  scripts/build.sh "$kind"
  echo "== $kind tests"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "build/$kind" --output-on-failure -j "$(nproc)" || status=1
done
echo "== fuzz targets (clang, sanitizers)"
scripts/fuzz.sh smoke || status=1
exit $status
