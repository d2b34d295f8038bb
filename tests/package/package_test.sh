#!/usr/bin/env bash
# Checks of the installed tree and of the Debian packages, the program's
# and the stand-in's:
#   package_test.sh build            BUILD OUT  make the .debs into OUT (fixture)
#   package_test.sh fields           OUT VERSION MAINTAINER
#   package_test.sh contents         OUT BUILD  unpacked: files, program, man page
#   package_test.sh standin-fields   OUT VERSION MAINTAINER
#   package_test.sh standin-contents OUT BUILD
#   package_test.sh lintian          OUT NAME...  no errors in these packages
#   package_test.sh install          BUILD      the layout of cmake --install,
#                                               and of the stand-in's component
source "$(dirname "$0")/lib.sh"
mode=$1

# the_deb DIR [PACKAGE]: the one .deb of PACKAGE (default tidewharf) in DIR.
the_deb() {
  local name=${2:-tidewharf}
  local debs=("$1/${name}"_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "expected one $name .deb in $1" >&2; exit 1; }
  echo "${debs[0]}"
}

# The control fields as dpkg-deb --info shows them: " Name: value", and
# continuation lines (the long description) indented once more.
field() {
  awk -v name="$1" '
    /^ [A-Za-z-]+:/ { on = (substr($0, 2, length(name) + 1) == name ":"); if (on) print substr($0, length(name) + 4); next }
    on && /^  / { print substr($0, 3); next }
    { on = 0 }' <<<"$info"
}

# What every package has: a short summary and a long description, a size,
# no package named twice in Depends.
check_common_fields() {
  local version=$1 maintainer=$2 description summary twice
  expect_eq Version "$version" "$(field Version)"
  expect_eq Architecture "$(dpkg --print-architecture)" "$(field Architecture)"
  expect_eq Maintainer "$maintainer" "$(field Maintainer)"
  expect_eq Priority optional "$(field Priority)"
  twice=$(field Depends | tr ',' '\n' | awk '{ print $1 }' | sort | uniq -d)
  expect_eq "packages named twice in Depends" "" "$twice"
  description=$(field Description)
  summary=$(head -n1 <<<"$description")
  [[ -n $summary && ${#summary} -le 80 ]] || fail "Description summary [$summary]"
  (($(wc -l <<<"$description") > 3)) || fail "Description has no long part: [$description]"
  [[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "Installed-Size [$(field Installed-Size)]"
}

# check_docs ROOT PACKAGE VERSION: the compressed man page and changelog,
# reproducible, and the changelog's entry for this version.
check_docs() {
  local root=$1 name=$2 version=$3 gz first
  # A gzip header with no name and no time (gzip -n), so that the same
  # sources give the same package.
  for gz in "usr/share/man/man1/$name.1.gz" "usr/share/doc/$name/changelog.gz"; do
    expect_eq "$gz time stamp" "00000000" "$(od -An -tx1 -j4 -N4 "$root/$gz" | tr -d ' ')"
  done
  first=$(gzip -dc "$root/usr/share/doc/$name/changelog.gz" | sed -n 1p)
  expect_eq "$name changelog entry" "$name ($version) unstable; urgency=medium" "$first"
}

# The files (not directories) under a tree, relative to it, sorted.
files_under() { (cd "$1" && find . -type f -o -type l | sed 's|^\./||' | sort); }

# The program answers version and help with no environment at all, as the
# built program does.
check_runs() {
  local program=$1 reference=$2 command out
  for command in version help; do
    out=$(env -i "$program" "$command")
    expect_eq "$program $command: exit status" 0 "$?"
    expect_eq "$program $command" "$("$reference" "$command")" "$out"
  done
  [[ $out == *"Usage:"* ]] || fail "$program help printed no usage: [$out]"
  out=$(env -i "$program" version)
  [[ $out =~ ^tidewharf\ [0-9]+\.[0-9]+\.[0-9]+\ \(commit\ ([0-9a-f]{40}|unknown),\ built\ [0-9T:Z-]{20}\)$ ]] ||
    fail "$program version printed [$out]"
}

case $mode in
  build)
    build=$2 out=$3
    rm -rf "$out"
    cpack --config "$build/CPackConfig.cmake" -B "$out" || exit 1
    the_deb "$out" >/dev/null
    exit 0
    ;;

  fields)
    deb=$(the_deb "$2") version=$3 maintainer=$4
    info=$(dpkg-deb --info "$deb") || exit 1
    expect_eq Package tidewharf "$(field Package)"
    check_common_fields "$version" "$maintainer"
    expect_eq Section utils "$(field Section)"
    expect_eq Recommends bash-completion "$(field Recommends)"
    expect_eq Suggests "gnome-keyring | keepassxc, xdg-utils" "$(field Suggests)"
    # Written by hand for the library loaded at run time, and what
    # dpkg-shlibdeps found in the program (the C library at least); the
    # session bus is spoken to without libsystemd.
    depends=$(field Depends)
    for want in "libcurl4 (>= 7.85.0)" "libc6 (>= "; do
      [[ ", $depends" == *", $want"* ]] || fail "Depends [$depends] lacks $want"
    done
    [[ $depends != *libsystemd* ]] || fail "Depends [$depends] names libsystemd"
    finish
    ;;

  standin-fields)
    deb=$(the_deb "$2" tidewharf-standin) version=$3 maintainer=$4
    info=$(dpkg-deb --info "$deb") || exit 1
    expect_eq Package tidewharf-standin "$(field Package)"
    check_common_fields "$version" "$maintainer"
    expect_eq Section devel "$(field Section)"
    expect_eq Recommends "" "$(field Recommends)"
    expect_eq Suggests "tidewharf, curl, jq" "$(field Suggests)"
    # All found by dpkg-shlibdeps: nothing of the program's, whose package
    # it does not need.
    depends=$(field Depends)
    for want in "libcpp-httplib" "libssl3 (>= " "libc6 (>= "; do
      [[ ", $depends" == *", $want"* ]] || fail "Depends [$depends] lacks $want"
    done
    [[ $depends != *libcurl* && $depends != *tidewharf* ]] || fail "Depends [$depends] names the program's"
    finish
    ;;

  contents)
    deb=$(the_deb "$2") build=$3
    root=$work/root
    dpkg-deb -x "$deb" "$root" || exit 1
    expected="usr/bin/tidewharf
usr/share/bash-completion/completions/tidewharf
usr/share/doc/tidewharf/README.md
usr/share/doc/tidewharf/changelog.gz
usr/share/doc/tidewharf/copyright
usr/share/man/man1/tidewharf.1.gz
usr/share/zsh/vendor-completions/_tidewharf"
    expect_eq "files in the package" "$expected" "$(files_under "$root")"
    check_runs "$root/usr/bin/tidewharf" "$build/tidewharf"
    expect_eq "man page in the package" "$(cat "$build/packaging/tidewharf.1")" \
      "$(gzip -dc "$root/usr/share/man/man1/tidewharf.1.gz")"
    version=$(dpkg-deb --field "$deb" Version)
    check_docs "$root" tidewharf "$version"
    [[ $(env -i "$root/usr/bin/tidewharf" version) == "tidewharf $version "* ]] ||
      fail "the program's version is not the package's $version"
    finish
    ;;

  standin-contents)
    deb=$(the_deb "$2" tidewharf-standin) build=$3
    root=$work/root
    dpkg-deb -x "$deb" "$root" || exit 1
    expected="usr/bin/tidewharf-standin
usr/share/doc/tidewharf-standin/changelog.gz
usr/share/doc/tidewharf-standin/copyright
usr/share/man/man1/tidewharf-standin.1.gz"
    expect_eq "files in the stand-in's package" "$expected" "$(files_under "$root")"
    expect_eq "the stand-in's man page in the package" "$(cat "$build/packaging/tidewharf-standin.1")" \
      "$(gzip -dc "$root/usr/share/man/man1/tidewharf-standin.1.gz")"
    check_docs "$root" tidewharf-standin "$(dpkg-deb --field "$deb" Version)"
    # The packaged (stripped) stand-in starts, serves and ends on SIGTERM.
    env -i "$root/usr/bin/tidewharf-standin" --ready-file "$work/ready.env" >/dev/null 2>"$work/err" &
    pid=$!
    for _ in $(seq 600); do [[ -e $work/ready.env ]] || ! kill -0 "$pid" 2>/dev/null && break; sleep 0.05; done
    url=$(sed -n 's/^TIDEWHARF_BASE_URL=//p' "$work/ready.env")
    expect_eq "the packaged stand-in's journal" '{"requests":[]}' "$(curl -s "$url/_standin/requests")"
    kill "$pid"
    wait "$pid"
    expect_eq "the packaged stand-in's exit status" 0 "$?"
    finish
    ;;

  lintian)
    # Errors fail; warnings and notes are shown for the record.
    for name in "${@:3}"; do
      deb=$(the_deb "$2" "$name")
      lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges'
      status=${PIPESTATUS[0]}
      expect_eq "lintian exit status ($name)" 0 "$status"
    done
    finish
    ;;

  install)
    build=$2
    prefix=$work/prefix
    cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
    expected="bin/tidewharf
share/bash-completion/completions/tidewharf
share/doc/tidewharf/README.md
share/doc/tidewharf/copyright
share/man/man1/tidewharf.1
share/zsh/vendor-completions/_tidewharf"
    expect_eq "installed files" "$expected" "$(files_under "$prefix")"
    check_runs "$prefix/bin/tidewharf" "$build/tidewharf"
    out=$(MANWIDTH=80 MANPATH=$prefix/share/man man --warnings tidewharf 2>&1)
    grep -q '^ *tidewharf - command-line client' <<<"$out" || fail "man tidewharf from the prefix showed [$out]"
    # The stand-in only when asked for by its component, and then alone.
    [[ -x $build/standin/tidewharf-standin ]] || finish
    prefix=$work/standin
    cmake --install "$build" --prefix "$prefix" --component standin >/dev/null || exit 1
    expected="bin/tidewharf-standin
share/doc/tidewharf-standin/copyright
share/man/man1/tidewharf-standin.1"
    expect_eq "installed files of the stand-in" "$expected" "$(files_under "$prefix")"
    out=$(MANWIDTH=80 MANPATH=$prefix/share/man man --warnings tidewharf-standin 2>&1)
    grep -q '^ *tidewharf-standin - local stand-in' <<<"$out" || fail "man tidewharf-standin showed [$out]"
    finish
    ;;
esac
echo "unknown mode $mode" >&2
exit 2
