#!/usr/bin/env bash
# Checks the dependency rules of the source tree on every #include line of
# src/, tests/, fuzz/, bench/ and standin/ (scripts/test.sh runs it): each
# "quoted" include, and each <angled> one that names a header of src/. With
# an argument it checks that tree instead of the one it is part of.
#
# The units, their ranks and lanes (the table `units` below):
#   0  platform
#   1  json  http  dbus  version
#   2  secret_service  standin
#   3  config
#   4  api (service)  oauth (session)
#   5  mcp (service)
#   6  cli
#   7  main (src/main.cpp)
# Rules:
#   - Ranks: a unit includes its own headers and those of units of a lower
#     rank; units of one rank do not know each other, and nothing includes a
#     unit above it.
#   - Lanes: a unit in a lane sees, below it, the units of its lane and those
#     in none; the service side (api, mcp) and the session side (oauth) meet
#     only in cli, so neither api nor mcp knows oauth, and oauth knows
#     neither.
#   - Sealing: a unit's private headers (every header in a folder inside the
#     unit, e.g. src/json/detail/, and at its top every header but those
#     named in `public` below, where a unit is listed) are included only by
#     the unit itself (its public headers among them), its tests and its
#     fuzz targets.
#   - Each file is checked as a part of its subject, the unit it serves:
#       src/UNIT/        UNIT; src/main.cpp is main;
#       tests/UNIT/      UNIT; tests/keyring/ is oauth, secret_service and
#                        dbus (the keyring stack, tested whole against real
#                        Secret Services); tests/e2e/ is main (the program);
#                        tests/standin/ is standin; a folder of tests/
#                        named after no unit needs an entry in
#                        `test_subjects` first;
#       tests/support/   the helpers shared by every test: every unit's
#                        public headers;
#       fuzz/NAME.cpp    the unit its target links (tw_UNIT, the first
#                        library of tw_fuzz_target(NAME ...) in
#                        fuzz/CMakeLists.txt); a shared fuzz/ header, the
#                        unit its name begins with (none: fuzz/ only);
#       bench/           main (every unit's public headers): the program
#                        measured from outside;
#       standin/         standin, a peer of the program: of the program's
#                        units it sees only those of ranks 0 and 1.
#     A test includes besides its subject the headers of its own folder of
#     tests/ and of tests/support/; a fuzz file, those of fuzz/; bench and
#     the stand-in (and its tests), their own headers by bare name.
#   - The JSON library (src/json/) includes only platform/error.hpp of the
#     rest, and of the system only the standard library, the compiler's
#     vector intrinsics and sys/mman.h (the large pages).
# Exit status 0 when every rule holds; otherwise 1, after one line per
# offending include: FILE:LINE: the rule broken: the include; 2 when the
# tree has no src/ to check.
set -euo pipefail
tree=${1:-$(dirname "$0")/..}
if [[ ! -d $tree/src ]]; then
  printf 'check-layering.sh: %s: no src/ to check\n' "$tree" >&2
  exit 2
fi
cd "$tree"

# unit, rank, lane
units='
platform        0
json            1
http            1
dbus            1
version         1
secret_service  2
standin         2
config          3
api             4  service
oauth           4  session
mcp             5  service
cli             6
main            7
'
declare -A rank=() lane=()
while read -r unit r l; do
  [[ -n $unit ]] || continue
  rank[$unit]=$r
  lane[$unit]=${l:-}
done <<<"$units"
# The headers a unit offers; a unit not listed offers every header at its
# top.
declare -A public=(
  [json]="json.hpp large_pages.hpp"
  [http]="http.hpp"
  [dbus]="connection.hpp message.hpp"
  [secret_service]="secret_service.hpp"
  [oauth]="credentials.hpp keyring_store.hpp file_store.hpp traced_store.hpp manager.hpp"
  [mcp]="server.hpp relay.hpp call.hpp"
  [cli]="app.hpp"
)
# Folders of tests/ whose subject is not the unit of their name.
declare -A test_subjects=(
  [keyring]="oauth secret_service dbus"
  [e2e]=main
  [support]=support
)

status=0
offend() { # file line rule text
  printf '%s:%s: %s: %s\n' "$1" "$2" "$3" "$4"
  status=1
}

# The #include lines of every C++ file, tracked or not (a new file counts
# before it is added), as FILE:LINE:TEXT.
includes() {
  find src tests fuzz bench standin -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
    -not -path '*/node_modules/*' -print0 2>/dev/null | LC_ALL=C sort -z |
    xargs -0 -r grep -H -n -E '^[[:space:]]*#[[:space:]]*include' || true
}

# The unit each fuzz target links first, from fuzz/CMakeLists.txt.
declare -A fuzz_subject=()
if [[ -f fuzz/CMakeLists.txt ]]; then
  while read -r name lib; do
    fuzz_subject[$name]=${lib#tw_}
  done < <(sed -n -E 's/^[[:space:]]*tw_fuzz_target\(([A-Za-z0-9_]+)[[:space:]]+(tw_[a-z_]+).*/\1 \2/p' fuzz/CMakeLists.txt)
fi

# Sets `subjects` (space-separated) and `own` (the folder whose headers the
# file includes besides its subjects', by folder name or, for bench and the
# stand-in, bare) for a file, or returns 1 with `why` set.
subject_of() {
  local file=$1 dir base
  own=
  case "$file" in
    src/main.cpp) subjects=main ;;
    src/*/*)
      dir=${file#src/}
      dir=${dir%%/*}
      subjects=$dir
      ;;
    tests/standin/*)
      subjects=standin
      own=standin
      ;;
    tests/*/*)
      dir=${file#tests/}
      dir=${dir%%/*}
      own=$dir
      if [[ -n ${test_subjects[$dir]:-} ]]; then
        subjects=${test_subjects[$dir]}
      else
        subjects=$dir
      fi
      ;;
    fuzz/*.cpp)
      base=${file#fuzz/}
      base=${base%.cpp}
      own=fuzz
      subjects=${fuzz_subject[$base]:-}
      if [[ -z $subjects ]]; then
        why="fuzz/CMakeLists.txt links no unit to the target $base"
        return 1
      fi
      ;;
    fuzz/*)
      base=${file#fuzz/}
      own=fuzz
      subjects=${base%%_*}
      [[ -n ${rank[$subjects]:-} ]] || subjects=
      ;;
    bench/*)
      subjects=main
      own=bench
      ;;
    standin/*)
      subjects=standin
      own=standin
      ;;
    *)
      why="no subject known"
      return 1
      ;;
  esac
  local s
  for s in $subjects; do
    if [[ $s != support && -z ${rank[$s]:-} ]]; then
      why="$s is in no rank of the table: give it one (or a subject in test_subjects)"
      return 1
    fi
  done
}

# Whether header $2 of unit $1 is private to it.
is_private() {
  local unit=$1 header=$2
  [[ $header == */* ]] && return 0
  [[ -v public[$unit] ]] || return 1
  [[ " ${public[$unit]} " != *" $header "* ]]
}

json_rule="json/ includes only platform/error.hpp, its own folder and the standard library"
include_line='^[[:space:]]*#[[:space:]]*include[[:space:]]*(["<])([^">]*)[">]'
last_file=
while IFS=: read -r file line text; do
  # The included name and how it is written: "quoted" or <angled>.
  [[ $text =~ $include_line ]] || continue
  kind=${BASH_REMATCH[1]}
  name=${BASH_REMATCH[2]}
  text=${text#"${text%%[![:space:]]*}"}

  if [[ $file == src/json/* ]]; then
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
  fi
  # A header of src/ counts however it is written.
  [[ $kind == '"' || ($name == */* && -f src/$name) ]] || continue

  if [[ $file != "$last_file" ]]; then
    last_file=$file
    subject_ok=1
    subject_of "$file" || subject_ok=0
  fi
  if ((!subject_ok)); then
    offend "$file" "$line" "$why" "$text"
    continue
  fi

  # A header of the file's own folder: by bare name in bench and the
  # stand-in, by folder name in tests and fuzz.
  if [[ $name != */* ]]; then
    if [[ ($own == bench || $own == standin) && -f $own/$name ]]; then
      continue
    fi
    offend "$file" "$line" "an include names the unit or folder it comes from" "$text"
    continue
  fi
  folder=${name%%/*}
  header=${name#*/}
  if [[ $file == tests/* && -f tests/$name && ! -f src/$name ]]; then
    [[ $folder == support || $folder == "$own" ]] ||
      offend "$file" "$line" "a test includes of tests/ only its own folder and tests/support/" "$text"
    continue
  fi
  if [[ $folder == fuzz ]]; then
    [[ $own == fuzz ]] || offend "$file" "$line" "fuzz/ helpers are included only by fuzz/" "$text"
    continue
  fi
  if [[ -z ${rank[$folder]:-} || $folder == main || $folder == standin ]]; then
    offend "$file" "$line" "names no unit of src/ in the rank table" "$text"
    continue
  fi

  # The ranks and lanes: the subject itself, or a unit below one of the
  # subjects and in its lane or in none.
  target=${rank[$folder]}
  allowed=0
  rule=
  for s in $subjects; do
    if [[ $s == support || $s == "$folder" ]]; then
      allowed=1
      break
    fi
    if ((target >= rank[$s])); then
      if [[ -z $rule ]] && ((target == rank[$s])); then
        rule="$s/ and $folder/ share rank $target and do not know each other"
      fi
      [[ -n $rule ]] || rule="$s/ (rank ${rank[$s]}) includes only units of a lower rank: $folder/ is rank $target"
    elif [[ -n ${lane[$s]} && -n ${lane[$folder]} && ${lane[$s]} != "${lane[$folder]}" ]]; then
      [[ -n $rule ]] || rule="$s/ (the ${lane[$s]} side) and $folder/ (the ${lane[$folder]} side) do not know each other"
    else
      allowed=1
      break
    fi
  done
  if ((!allowed)); then
    offend "$file" "$line" "$rule" "$text"
    continue
  fi

  # The seal: a private header only inside its unit, its tests and fuzz
  # targets.
  if is_private "$folder" "$header" && [[ " $subjects " != *" $folder "* ]]; then
    offend "$file" "$line" "$name is private to $folder/: included only by $folder/, its tests and fuzz targets" "$text"
  fi
done < <(includes)

exit $status
