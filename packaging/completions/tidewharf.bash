# bash completion for tidewharf                           -*- shell-script -*-
#
# Commands, subcommands and flags come from the fixed lists below; after a
# flag that takes a file (also written --flag=FILE) file names are offered.
# Nothing here runs tidewharf, so no completion ever reaches the service.

_tidewharf() {
  COMPREPLY=()
  # Readline splits "--output=rep" into "--output", "=" and "rep"; join them
  # again so that a flag and its value are one word, as the program sees it.
  local -a words=()
  local i w
  for ((i = 0; i <= COMP_CWORD; i++)); do
    w=${COMP_WORDS[i]}
    if [[ ${#words[@]} -gt 0 && ${words[-1]} == -* &&
      (($w == "=" && ${words[-1]} != *=*) || (${words[-1]} == *= && $w != "=")) ]]; then
      words[-1]+=$w
    else
      words+=("$w")
    fi
  done
  local cword=$((${#words[@]} - 1))
  local cur=${words[cword]} command=${words[1]-} sub=${words[2]-}

  if ((cword == 1)); then
    if [[ $cur == -* ]]; then
      COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
    else
      COMPREPLY=($(compgen -W "help version auth workflow persona simulation mcp" -- "$cur"))
    fi
    return 0
  fi
  if ((cword == 2)); then
    local subs=""
    case $command in
      auth) subs="login status logout" ;;
      workflow) subs="capabilities plan run status result recipes wait" ;;
      persona)
        subs="catalog-status dimensions sample cohort-create cohort-get cohort-list session-create session-turn
          session-get session-list session-complete"
        ;;
      simulation) subs="explore neural continue preview run status result quota" ;;
      mcp) subs="serve" ;;
      *) return 0 ;;
    esac
    # A group's own help: tidewharf workflow --help.
    [[ $cur == -* ]] && subs="--help"
    COMPREPLY=($(compgen -W "$subs" -- "$cur"))
    return 0
  fi

  # Per subcommand: its switches, the flags that take a value, and which of
  # those take a file.
  local switches="" valued="" files=""
  case "$command $sub" in
    "workflow plan" | "workflow run")
      switches="--open --reuse-recipe --save-recipe --wait"
      valued="--audience --goal --input --inputs --max-duration --max-steps --output --panel-size --question --url"
      files="--inputs --output"
      ;;
    "workflow wait")
      switches="--open"
      valued="--output"
      files="--output"
      ;;
    "persona sample" | "persona cohort-create" | "persona session-create")
      valued="--json"
      files="--json"
      ;;
    "simulation continue")
      # The first word after continue is the guide token, taken as typed.
      ((cword == 3)) && return 0
      valued="--answer"
      ;;
    "simulation run")
      ((cword == 4)) && COMPREPLY=($(compgen -W "--approve" -- "$cur"))
      return 0
      ;;
    *) return 0 ;;
  esac

  # The flag whose value is being typed, if any: "--flag=value" in this
  # word, or a valued flag as the word before. -name and --name are the
  # same flag to the program.
  local flag="" value=$cur prev=${words[cword - 1]}
  if [[ $cur == -*=* ]]; then
    flag=${cur%%=*}
    value=${cur#*=}
  elif [[ $prev == -* && $prev != *=* ]]; then
    flag=$prev
  fi
  if [[ -n $flag ]]; then
    flag=${flag#-}
    flag=--${flag#-}
    if [[ " $files " == *" $flag "* ]]; then
      compopt -o filenames 2>/dev/null
      COMPREPLY=($(compgen -f -- "$value"))
      return 0
    fi
    # The value of any other flag is free text: nothing to offer.
    [[ " $valued " == *" $flag "* || $cur == -*=* ]] && return 0
  fi
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$switches $valued" -- "$cur"))
  fi
  return 0
}

complete -F _tidewharf tidewharf
