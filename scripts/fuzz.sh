#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz) and runs them.
#
#   scripts/fuzz.sh smoke               each target, a fixed number of runs over its
#                                       seed corpus (FUZZ_RUNS, default 2000); part of
#                                       scripts/test.sh
#   scripts/fuzz.sh run TARGET [OPT...] a campaign: TARGET (e.g. json_reformat) with
#                                       libFuzzer's options, e.g. -runs=10000000; new
#                                       inputs are kept in fuzz/out/TARGET, crashes in
#                                       fuzz/out as crash-*
#   scripts/fuzz.sh list                the targets
#
# The seed corpus (fuzz/corpus) is only read.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(json_parse json_reformat json_write workflow_flags mcp_framing dbus_message dbus_stream)
corpus_of() {
  case "$1" in
    json_*) echo fuzz/corpus/json ;;
    *) echo "fuzz/corpus/$1" ;;
  esac
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mode=${1:-smoke}
case "$mode" in
  list) printf '%s\n' "${targets[@]}" ;;
  smoke)
    scripts/build.sh fuzz >/dev/null
    runs=${FUZZ_RUNS:-2000}
    status=0
    for t in "${targets[@]}"; do
      work=$(mktemp -d)
      log=$work/log
      # New inputs go to the scratch directory, which is thrown away.
      if build/fuzz/fuzz/fuzz_"$t" -runs="$runs" -seed=1 -artifact_prefix="$work/" "$work" "$(corpus_of "$t")" >"$log" 2>&1; then
        echo "fuzz $t: $runs runs, no crash"
      else
        echo "fuzz $t: FAILED" >&2
        tail -n 40 "$log" >&2
        status=1
      fi
      rm -rf "$work"
    done
    exit $status
    ;;
  run)
    [ $# -ge 2 ] || { echo "usage: scripts/fuzz.sh run TARGET [libFuzzer options...]" >&2; exit 2; }
    t=$2
    shift 2
    [[ " ${targets[*]} " == *" $t "* ]] || { echo "fuzz: no target $t (scripts/fuzz.sh list)" >&2; exit 2; }
    scripts/build.sh fuzz >/dev/null
    mkdir -p "fuzz/out/$t"
    exec build/fuzz/fuzz/fuzz_"$t" -artifact_prefix=fuzz/out/ -print_final_stats=1 "$@" "fuzz/out/$t" "$(corpus_of "$t")"
    ;;
  *) echo "usage: scripts/fuzz.sh [smoke|run TARGET [OPT...]|list]" >&2; exit 2 ;;
esac
