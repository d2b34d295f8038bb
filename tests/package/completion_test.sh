#!/usr/bin/env bash
# Checks the candidates that the shell completion offers for partial command
# lines, in a non-interactive bash or, through a pseudo-terminal, in zsh:
#   completion_test.sh bash|zsh COMPLETIONS_DIR TIDEWHARF_BINARY
# Exit status 77 (skipped) when zsh is asked for and not installed.
source "$(dirname "$0")/lib.sh"
shell=$1 completions=$2 binary=$3
here=$(cd "$(dirname "$0")" && pwd)

if [[ $shell == zsh ]] && ! command -v zsh >/dev/null; then
  echo "zsh is not installed: zsh completion not tested"
  exit 77
fi

# File names to complete, and a tidewharf on PATH that leaves a mark if
# anything runs it: completion must never call the program or the service.
cd "$work"
mkdir reports
touch report.md request.json inputs.json
mkdir bin
printf '#!/bin/sh\ntouch %q/ran\n' "$work" >bin/tidewharf
chmod +x bin/tidewharf
export PATH=$work/bin:$PATH

# Prints the candidates for LINE, sorted, on one line.
candidates() {
  local line=$1
  if [[ $shell == bash ]]; then
    (
      source "$completions/tidewharf.bash"
      # Words as readline splits them: at blanks, and "=" is a word of its
      # own between a flag and its value.
      local -a words
      read -ra words <<<"$line"
      [[ $line == *" " ]] && words+=("")
      local -a split=()
      local w
      for w in "${words[@]}"; do
        if [[ $w == -*=* ]]; then
          split+=("${w%%=*}" "=")
          [[ -n ${w#*=} ]] && split+=("${w#*=}")
        else
          split+=("$w")
        fi
      done
      COMP_WORDS=("${split[@]}")
      COMP_CWORD=$((${#split[@]} - 1))
      COMP_LINE=$line
      COMP_POINT=${#line}
      # The function that "complete -p" names, called as bash would.
      local spec
      spec=$(complete -p tidewharf) || exit 1
      spec=${spec#complete -F }
      "${spec%% *}" tidewharf "${split[-1]}" "${split[-2]-}" 2>/dev/null
      printf '%s\n' "${COMPREPLY[@]}"
    ) | sort | paste -sd ' ' -
  else
    ZDOTDIR=$work zsh -f "$here/zsh_candidates.zsh" "$completions" "$work/zcompdump" "$line" | sort | paste -sd ' ' -
  fi
}

commands="auth help mcp persona simulation version workflow"
persona="catalog-status cohort-create cohort-get cohort-list dimensions sample session-complete session-create session-get session-list session-turn"
simulation="continue explore neural preview quota result run status"
workflow_flags="--audience --goal --input --inputs --max-duration --max-steps --open --output --panel-size --question --reuse-recipe --save-recipe --url --wait"
files="report.md reports request.json"

# line | expected candidates (sorted, blank for none)
while IFS='|' read -r line expected; do
  [[ -z $line ]] && continue
  expect_eq "[$line]" "$expected" "$(candidates "$line")"
done <<EOF_CASES
tidewharf |$commands
tidewharf wo|workflow
tidewharf --v|--version
tidewharf frobnicate |
tidewharf auth |login logout status
tidewharf mcp |serve
tidewharf workflow r|recipes result run
tidewharf workflow w|wait
tidewharf workflow --|--help
tidewharf persona -|--help
tidewharf frobnicate -|
tidewharf workflow wait J1 --|--open --output
tidewharf workflow wait J1 --output re|$files
tidewharf workflow wait J1 --output=re|$files
tidewharf workflow run --p|--panel-size
tidewharf workflow plan G --max-|--max-duration --max-steps
tidewharf workflow run G --|$workflow_flags
tidewharf workflow run G --output re|$files
tidewharf workflow run G --output=re|$files
tidewharf workflow plan G --inputs in|inputs.json
tidewharf workflow run G --goal |
tidewharf workflow run G --url |
tidewharf workflow status |
tidewharf persona |$persona
tidewharf persona session-c|session-complete session-create
tidewharf persona sample --json re|$files
tidewharf persona cohort-create --json=re|$files
tidewharf simulation |$simulation
tidewharf simulation continue --|
tidewharf simulation continue G --|--answer
tidewharf simulation continue G --answer |
tidewharf simulation run A |--approve
tidewharf simulation run A --approve |
EOF_CASES

# The flags offered after a workflow goal or job id are the flags the
# program itself lists for plan, run and wait (no settings needed for that).
for sub in plan run wait; do
  listed=$(env -u TIDEWHARF_TOKEN "$binary" workflow "$sub" -h 2>&1 >/dev/null |
    sed -n 's/^  -\([a-z-]*\).*/--\1/p' | sort | paste -sd ' ' -)
  [[ -n $listed ]] || fail "workflow $sub -h listed no flags"
  expect_eq "flags of workflow $sub" "$listed" "$(candidates "tidewharf workflow $sub G --")"
done

[[ -e $work/ran ]] && fail "completion ran tidewharf"
finish
