#!/usr/bin/env bash
# Checks of the installed tree and of the Debian package:
#   package_test.sh build    BUILD OUT       make the .deb into OUT (fixture)
#   package_test.sh fields   OUT VERSION MAINTAINER
#   package_test.sh contents OUT BUILD       unpacked: files, program, man page
#   package_test.sh lintian  OUT             no errors
#   package_test.sh install  BUILD           the layout of cmake --install
source "$(dirname "$0")/lib.sh"
mode=$1

the_deb() {
  local debs=("$1"/tidewharf_*.deb)
  [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { echo "expected one tidewharf .deb in $1" >&2; exit 1; }
  echo "${debs[0]}"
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
    # The control fields as dpkg-deb --info shows them: " Name: value", and
    # continuation lines (the long description) indented once more.
    info=$(dpkg-deb --info "$deb") || exit 1
    field() {
      awk -v name="$1" '
        /^ [A-Za-z-]+:/ { on = (substr($0, 2, length(name) + 1) == name ":"); if (on) print substr($0, length(name) + 4); next }
        on && /^  / { print substr($0, 3); next }
        { on = 0 }' <<<"$info"
    }
    expect_eq Package tidewharf "$(field Package)"
    expect_eq Version "$version" "$(field Version)"
    expect_eq Architecture "$(dpkg --print-architecture)" "$(field Architecture)"
    expect_eq Maintainer "$maintainer" "$(field Maintainer)"
    expect_eq Section utils "$(field Section)"
    expect_eq Priority optional "$(field Priority)"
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
    twice=$(tr ',' '\n' <<<"$depends" | awk '{ print $1 }' | sort | uniq -d)
    expect_eq "packages named twice in Depends" "" "$twice"
    description=$(field Description)
    summary=$(head -n1 <<<"$description")
    [[ -n $summary && ${#summary} -le 80 ]] || fail "Description summary [$summary]"
    (($(wc -l <<<"$description") > 3)) || fail "Description has no long part: [$description]"
    [[ $(field Installed-Size) =~ ^[0-9]+$ ]] || fail "Installed-Size [$(field Installed-Size)]"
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
    # A gzip header with no name and no time (gzip -n), so that the same
    # sources give the same package.
    for gz in usr/share/man/man1/tidewharf.1.gz usr/share/doc/tidewharf/changelog.gz; do
      expect_eq "$gz time stamp" "00000000" "$(od -An -tx1 -j4 -N4 "$root/$gz" | tr -d ' ')"
    done
    version=$(dpkg-deb --field "$deb" Version)
    [[ $(env -i "$root/usr/bin/tidewharf" version) == "tidewharf $version "* ]] ||
      fail "the program's version is not the package's $version"
    first=$(gzip -dc "$root/usr/share/doc/tidewharf/changelog.gz" | sed -n 1p)
    expect_eq "changelog entry" "tidewharf ($version) unstable; urgency=medium" "$first"
    finish
    ;;

  lintian)
    deb=$(the_deb "$2")
    # Errors fail; warnings and notes are shown for the record.
    lintian --fail-on error --display-info "$deb" 2>&1 | grep -v 'running with root privileges'
    status=${PIPESTATUS[0]}
    expect_eq "lintian exit status" 0 "$status"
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
    finish
    ;;
esac
echo "unknown mode $mode" >&2
exit 2
