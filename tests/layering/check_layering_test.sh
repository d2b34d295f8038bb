#!/usr/bin/env bash
# scripts/check-layering.sh on a small tree of its own: the tree passes with
# includes that follow the rules, then fails with one line per include that
# breaks one (ranks, lanes, sealed headers, a test's reach, an unknown
# subject), and exit status 1; a directory without src/ is refused.
#   check_layering_test.sh SCRIPT
set -uo pipefail
export LC_ALL=C
script=$1
tree=$(mktemp -d /tmp/tidewharf-layering-XXXXXX)
trap 'rm -rf "$tree"' EXIT
failures=0

# put FILE LINE...: the file with these lines, made with its folders.
put() {
  local file=$tree/$1
  shift
  mkdir -p "$(dirname "$file")"
  printf '%s\n' "$@" >"$file"
}
# check TREE WHAT STATUS OUTPUT: the script's exit status and output on TREE.
check() {
  local out status
  out=$("$script" "$1" 2>&1)
  status=$?
  if [[ $status != "$3" || $out != "$4" ]]; then
    printf 'FAIL: %s: expected status %s and [%s], got %s and [%s]\n' "$2" "$3" "$4" "$status" "$out" >&2
    failures=$((failures + 1))
  fi
}

put src/config/config.cpp '#include "platform/error.hpp"'
put src/api/client.cpp '#include "config/config.hpp"' '#include "http/http.hpp"'
put src/mcp/call.cpp '#include "api/client.hpp"'
put src/oauth/manager.cpp '#include "secret_service/secret_service.hpp"'
put src/json/read.cpp '#include "json/detail/scanner.hpp"' '#include <vector>'
put src/cli/auth.cpp '#include "oauth/manager.hpp"' '#include "mcp/call.hpp"'
put tests/support/bus.hpp '#include "dbus/connection.hpp"'
put tests/http/http_test.cpp '#include "http/curl_api.hpp"' '#include "support/bus.hpp"'
put fuzz/CMakeLists.txt 'tw_fuzz_target(dbus_stream tw_dbus)'
put fuzz/dbus_stream.cpp '#include "dbus/incoming.hpp"'
check "$tree" "a tree that follows the rules" 0 ""

put src/api/client.cpp '#include "config/config.hpp"' '#include "mcp/remote.hpp"' '#include "oauth/manager.hpp"'
put src/config/config.cpp '#include "api/client.hpp"' '#include <api/client.hpp>'
put src/api/client.hpp
put src/mcp/call.cpp '#include "oauth/manager.hpp"'
put src/oauth/manager.cpp '#include "http/curl_api.hpp"' '#include "json/detail/scanner.hpp"'
put src/json/read.cpp '#include "platform/io.hpp"' '#include <curl/curl.h>'
put tests/platform/io_test.cpp '#include "http/tls.hpp"' '#include "support/bus.hpp"' '#include "http/http_test.hpp"'
put tests/http/http_test.hpp
put tests/stray/stray_test.cpp '#include "platform/io.hpp"'
put fuzz/mystery.cpp '#include "json/json.hpp"'
json_rule="json/ includes only platform/error.hpp, its own folder and the standard library"
check "$tree" "each broken rule" 1 "\
fuzz/mystery.cpp:1: fuzz/CMakeLists.txt links no unit to the target mystery: #include \"json/json.hpp\"
src/api/client.cpp:2: api/ (rank 4) includes only units of a lower rank: mcp/ is rank 5: #include \"mcp/remote.hpp\"
src/api/client.cpp:3: api/ and oauth/ share rank 4 and do not know each other: #include \"oauth/manager.hpp\"
src/config/config.cpp:1: config/ (rank 3) includes only units of a lower rank: api/ is rank 4: #include \"api/client.hpp\"
src/config/config.cpp:2: config/ (rank 3) includes only units of a lower rank: api/ is rank 4: #include <api/client.hpp>
src/json/read.cpp:1: $json_rule: #include \"platform/io.hpp\"
src/json/read.cpp:2: $json_rule: #include <curl/curl.h>
src/mcp/call.cpp:1: mcp/ (the service side) and oauth/ (the session side) do not know each other: #include \"oauth/manager.hpp\"
src/oauth/manager.cpp:1: http/curl_api.hpp is private to http/: included only by http/, its tests and fuzz targets: #include \"http/curl_api.hpp\"
src/oauth/manager.cpp:2: json/detail/scanner.hpp is private to json/: included only by json/, its tests and fuzz targets: #include \"json/detail/scanner.hpp\"
tests/platform/io_test.cpp:1: platform/ (rank 0) includes only units of a lower rank: http/ is rank 1: #include \"http/tls.hpp\"
tests/platform/io_test.cpp:3: a test includes of tests/ only its own folder and tests/support/: #include \"http/http_test.hpp\"
tests/stray/stray_test.cpp:1: stray is in no rank of the table: give it one (or a subject in test_subjects): #include \"platform/io.hpp\""

mkdir "$tree/empty"
check "$tree/empty" "a directory without src/" 2 "check-layering.sh: $tree/empty: no src/ to check"

if ((failures > 0)); then
  exit 1
fi
echo "all checks passed"
