#!/usr/bin/env bash
# Checks the rendered man page:
#   man_test.sh lint PAGE             groff reports nothing with every warning on
#   man_test.sh covers-help PAGE BIN  every command, flag and variable that
#                                     "tidewharf help" names, and every flag
#                                     that the flag listings show, is in the page
#   man_test.sh covers-flags PAGE BIN every flag that "BIN --help" lists has an
#                                     entry in the page (the stand-in's)
source "$(dirname "$0")/lib.sh"
mode=$1 page=$2

if [[ $mode == lint ]]; then
  out=$(groff -man -ww -z "$page" 2>&1)
  status=$?
  expect_eq "groff exit status" 0 "$status"
  expect_eq "groff messages" "" "$out"
  # The same check man-db makes, on the width of a terminal.
  out=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  expect_eq "man --warnings messages" "" "$out"
  finish
fi

binary=$3
# The page as plain text, each paragraph on one line, so that a phrase is
# found whatever the line breaks of the source.
text=$(groff -man -Tascii -P-cbou -rLL=2000n "$page" 2>/dev/null)

if [[ $mode == covers-flags ]]; then
  listing=$("$binary" --help | sed -n '/^Flags:$/,$p')
  flags=$(grep -oE '^  -[a-z-]+' <<<"$listing" | sed 's/^  -/--/')
  [[ -n $flags ]] || fail "$binary --help lists no flags"
  for flag in $flags; do
    # An entry: a line that begins with the flag.
    grep -qE -- "^ *$flag( |\$)" <<<"$text" || fail "flag $flag has no entry in the page"
  done
  finish
fi
section() { awk -v name="$1" '/^[A-Z][A-Z ]*$/ { on = ($0 == name) } on' <<<"$text"; }
environment=$(section ENVIRONMENT)
[[ -n $environment ]] || fail "the page has no ENVIRONMENT section"

contains() { grep -qF -- "$2" <<<"$1"; }

help=$("$binary" help)
[[ -n $help ]] || fail "tidewharf help printed nothing"

# Usage lines: the command words (before the first placeholder or flag)
# as "tidewharf WORDS", and every flag.
while read -r line; do
  [[ $line == tidewharf* ]] || continue
  read -ra words <<<"$line"
  command=tidewharf
  for w in "${words[@]:1}"; do
    [[ $w =~ ^[a-z][a-z-]*$ ]] || break
    command+=" $w"
  done
  contains "$text" "$command" || fail "command \"$command\" is not in the page"
  for flag in $(grep -o -- '--[a-z-]*' <<<"$line"); do
    contains "$text" "$flag" || fail "flag $flag of \"$command\" is not in the page"
  done
done <<<"$help"

# Variables: everything in the Environment part of the help that looks like one.
variables=$(sed -n '/^Environment:/,$p' <<<"$help" | grep -oE '\b[A-Z][A-Z0-9]*_[A-Z0-9_]+\b' | sort -u)
[[ -n $variables ]] || fail "tidewharf help lists no variables"
for v in $variables; do
  contains "$environment" "$v" || fail "variable $v is not in the ENVIRONMENT section"
done

# Flag listings (written before the "help requested" error, and needing no
# settings): each flag has an entry in the page whose text holds the flag's
# help text and default.
for args in "workflow plan" "workflow run" "workflow wait" "persona sample" "simulation continue G"; do
  listing=$(env -u TIDEWHARF_TOKEN -u QUENTRO_TOKEN "$binary" $args -h 2>&1 >/dev/null)
  contains "$listing" "Usage of" || fail "$args -h showed no flag listing"
  while IFS= read -r entry; do
    if [[ $entry =~ ^\ \ -([a-z-]+) ]]; then
      flag=--${BASH_REMATCH[1]}
      # The entry: the line that begins with the flag, and the paragraph after it.
      body=$(awk -v f="$flag" '$1 == f { getline; print; exit }' <<<"$text")
      [[ -n $body ]] || fail "flag $flag of $args has no entry in the page"
    elif [[ $entry =~ ^$'    \t'(.*)$ ]]; then
      description=${BASH_REMATCH[1]}
      default=""
      if [[ $description =~ ^(.*)\ \(default\ \"?([^\"]*)\"?\)$ ]]; then
        description=${BASH_REMATCH[1]} default=${BASH_REMATCH[2]}
      fi
      contains "$body" "Help text: \"$description\"" || fail "entry of $flag ($args) lacks its help text: $description"
      [[ -z $default ]] || contains "$body" "Default: $default" || fail "entry of $flag ($args) lacks its default $default"
    fi
  done <<<"$listing"
done

finish
