# Shared by the shell tests (tests/package, tests/standin): a private
# temporary directory removed on exit, and failures counted so that a test
# reports every broken case before it fails.
set -uo pipefail
export LC_ALL=C

failures=0
work=$(mktemp -d /tmp/tidewharf-test-XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  printf 'FAIL: %s\n' "$*" >&2
  failures=$((failures + 1))
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  [[ $2 == "$3" ]] || fail "$1: expected [$2], got [$3]"
}

finish() {
  if ((failures > 0)); then
    printf '%d check(s) failed\n' "$failures" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
