#!/usr/bin/env zsh
# Prints, one a line, the candidates that zsh's completion system offers for
# a partial command line, with the completion functions found in FPATH_DIR:
#   zsh zsh_candidates.zsh FPATH_DIR DUMP_FILE "tidewharf workflow r"
# An interactive zsh runs on a pseudo-terminal, the line is typed and TAB
# pressed; a wrapper around compadd prints every match it adds on a line of
# its own, and the shell exits once the completion is done.
emulate -L zsh
zmodload zsh/zpty || exit 2
local dir=$1 dump=$2 line=$3

zpty z zsh -f -i
zpty -w z "PS1='' PS2='' RPS1=''; unset zle_bracketed_paste"
zpty -w z "fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)dump}"
zpty -w z "bindkey '^I' complete-word"
# Calls that only collect matches (-O, -A, -D) add nothing: pass them on.
# (No comments inside: an interactive zsh takes # as a command.)
zpty -w z 'compadd() {
  local a
  for a in "$@"; do
    [[ $a == - || $a == -- ]] && break
    [[ $a == -[OAD]* ]] && { builtin compadd "$@"; return }
  done
  local -a hits
  builtin compadd -A hits "$@"
  local h; for h in $hits; do print -rn -- $'"'"'\r\nCAND:'"'"'$h$'"'"'\r\n'"'"'; done
  builtin compadd "$@"
}'
zpty -w z "comppostfuncs=(exit)"
zpty -w z "cd ${(q)PWD}"
zpty -w -n z "$line"$'\t'

local out chunk
while zpty -r z chunk; do out+=$chunk; done
zpty -d z
local l
for l in ${(f)out//$'\r'/}; do
  [[ $l == CAND:* ]] && print -r -- ${l#CAND:}
done
return 0
