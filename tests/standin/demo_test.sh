#!/usr/bin/env bash
# Runs scripts/demo.sh with the programs already built in BUILD_DIR, as its
# README command does after building, and compares what it printed with
# demo.expected, so that the demo cannot rot unseen:
#   demo_test.sh BUILD_DIR
# In the transcript the build directory reads BUILD, the stand-in's ports
# PORT and the session's expiry time TIME; in demo.expected the lines @HELP@ and @VERSION@ stand for what
# the program's help and version print. The browser that `auth login` opens
# is a script that records the address it was given.
source "$(dirname "$0")/../package/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=$(cd "$1" && pwd)

mkdir "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"

# A clean environment, as from a fresh login, with the sanitizers' settings.
environment=(PATH="$work/bin:$PATH" HOME="$HOME" TMPDIR="${TMPDIR:-/tmp}")
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  [[ -n ${!name:-} ]] && environment+=("$name=${!name}")
done
# A stand-in that never finishes a job would keep the demo waiting: timeout
# ends it, and every process it started, well before ctest gives up.
(cd "$work" && env -i "${environment[@]}" timeout 100 "$repo/scripts/demo.sh" --built "$build") >"$work/transcript" 2>&1
expect_eq "scripts/demo.sh exit status" 0 "$?"

normalise() {
  sed -E -e "s#$build/#BUILD/#g" -e 's/127\.0\.0\.1:[0-9]+/127.0.0.1:PORT/g' \
    -e 's/"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?Z"/"TIME"/g' "$@"
}
env -i "${environment[@]}" "$build/tidewharf" help >"$work/help"
env -i "${environment[@]}" "$build/tidewharf" version >"$work/version"
awk -v help="$work/help" -v version="$work/version" '
  $0 == "@HELP@" { while ((getline line < help) > 0) print line; next }
  $0 == "@VERSION@" { while ((getline line < version) > 0) print line; next }
  { print }' "$here/demo.expected" >"$work/expected"
normalise "$work/transcript" >"$work/printed"
if ! diff -u "$work/expected" "$work/printed"; then
  fail "the demo printed other than demo.expected says (the diff above: - expected, + printed)"
fi
expect_eq "addresses given to the browser" "https://127.0.0.1:PORT/activate?user_code=WDJB-MJHT" \
  "$(normalise "$work/opened" 2>/dev/null)"
finish
