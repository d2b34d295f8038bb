#!/usr/bin/env bash
# Checks the dependency rules of the source tree on every #include line
# (scripts/test.sh runs it; it reads the tree it is part of):
#   - src/platform/ includes nothing of the units above it;
#   - the JSON library (src/json/) includes only platform/error.hpp, its
#     own folder and the standard library;
#   - the JSON library's own headers (all but json/json.hpp and
#     json/large_pages.hpp) are included only from src/json/;
#   - src/http/ and src/dbus/ include only platform/ and themselves, and
#     src/secret_service/ only those and dbus/;
#   - src/oauth/ includes nothing of api/, mcp/ or cli/;
#   - src/api/ and src/mcp/ include nothing of cli/.
# Exit status 0 when every rule holds; otherwise 1, after one line per
# offending include: FILE:LINE: the rule: the include.
set -euo pipefail
cd "$(dirname "$0")/.."

status=0
offend() {  # file line rule text
  printf '%s:%s: %s: %s\n' "$1" "$2" "$3" "$4"
  status=1
}

# The #include lines of every C++ file of the repository, tracked or not (a
# new file counts before it is added), as FILE:LINE:TEXT.
includes() {
  find src tests fuzz bench standin -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -not -path '*/node_modules/*' -print0 2>/dev/null | LC_ALL=C sort -z |
    xargs -0 grep -H -n -E '^[[:space:]]*#[[:space:]]*include' || true
}

json_rule="json/ includes only platform/error.hpp, its own folder and the standard library"
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]*)[">]'
while IFS=: read -r file line text; do
  # The included name and how it is written: "quoted" or <angled>.
  [[ $text =~ $include_line ]] || continue
  kind=${BASH_REMATCH[1]}
  name=${BASH_REMATCH[2]}
  text=${text#"${text%%[![:space:]]*}"}

  if [[ $kind == '"' && $name == json/* && $name != json/json.hpp && $name != json/large_pages.hpp &&
        $file != src/json/* ]]; then
    offend "$file" "$line" "the JSON library's own headers are included only from src/json/" "$text"
  fi

  case "$file" in
    src/json/*)
      if [[ $kind == '"' ]]; then
        case "$name" in
          platform/error.hpp | json/*) ;;
          *) offend "$file" "$line" "$json_rule" "$text" ;;
        esac
      # The standard library's headers have no extension; the compiler's
      # vector intrinsics (emmintrin.h and its kin) are part of it here.
      # sys/mman.h maps the large pages of json/large_pages.cpp.
      elif [[ ! $name =~ ^[a-z_]+$ && ! $name =~ ^[a-z0-9]*intrin\.h$ && $name != sys/mman.h ]]; then
        offend "$file" "$line" "$json_rule" "$text"
      fi
      ;;
  esac

  [[ $kind == '"' ]] || continue
  case "$file" in
    src/platform/*)
      [[ $name == platform/* ]] ||
        offend "$file" "$line" "platform/ includes nothing of the units above it" "$text"
      ;;
    src/http/* | src/dbus/*)
      unit=${file#src/}
      unit=${unit%%/*}
      [[ $name == platform/* || $name == "$unit"/* ]] ||
        offend "$file" "$line" "http/ and dbus/ include only platform/ and themselves" "$text"
      ;;
    src/secret_service/*)
      [[ $name == platform/* || $name == dbus/* || $name == secret_service/* ]] ||
        offend "$file" "$line" "secret_service/ includes only platform/, dbus/ and itself" "$text"
      ;;
    src/oauth/*)
      [[ $name != api/* && $name != mcp/* && $name != cli/* ]] ||
        offend "$file" "$line" "oauth/ includes nothing of api/, mcp/ or cli/" "$text"
      ;;
    src/api/* | src/mcp/*)
      [[ $name != cli/* ]] || offend "$file" "$line" "api/ and mcp/ include nothing of cli/" "$text"
      ;;
  esac
done < <(includes)

exit $status
