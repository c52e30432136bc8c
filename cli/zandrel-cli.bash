# bash completion for zandrel-cli: its commands, their options, serial ports after
# --port, images (.hdf) as the image argument, files after --log, --debug-copy and
# --trace, and traces as decode's argument.

# The ports offered are those the program itself can open now ("ports --names": not the
# system console, nor a port of another group or held by another program).
_zandrel_cli_ports() {
  local program="${words[0]}" ports=() device
  # A path being typed elsewhere (a pty of a simulator, say) completes as a file.
  if [ -n "$cur" ] && [[ "$cur" != /dev/* ]]; then
    compopt -o filenames 2> /dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
    return
  fi
  # The program as typed (build/cli/zandrel-cli, say), else the installed one.
  [[ "$program" == */* ]] || program="$(command -v "$program" 2> /dev/null)"
  if [ -n "$program" ] && [ -x "$program" ]; then
    while IFS= read -r device; do
      [ -n "$device" ] && ports+=("$device")
    done < <("$program" ports --names 2> /dev/null)
  fi
  COMPREPLY=($(compgen -W "${ports[*]}" -- "$cur"))
}

_zandrel_cli() {
  local cur prev words cword
  if declare -F _init_completion > /dev/null; then
    _init_completion || return
  else
    cur="${COMP_WORDS[COMP_CWORD]}"
    prev="${COMP_WORDS[COMP_CWORD - 1]}"
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi

  local commands="upload cable-test ports check decode"
  local command="" word
  for word in "${words[@]:1:cword-1}"; do
    case "$word" in
      upload | cable-test | ports | check | decode)
        command="$word"
        break
        ;;
    esac
  done

  case "$prev" in
    -p | --port)
      _zandrel_cli_ports
      return
      ;;
    --speed)
      COMPREPLY=($(compgen -W "normal slow very-slow" -- "$cur"))
      return
      ;;
    -d | --debug)
      COMPREPLY=($(compgen -W "0 1 2 3" -- "$cur"))
      return
      ;;
    --log | --debug-copy | --trace)
      compopt -o filenames 2> /dev/null
      COMPREPLY=($(compgen -f -- "$cur"))
      return
      ;;
  esac

  local run_options="-p --port --speed -d --debug --console -q --quiet --log --debug-copy --trace --yes -h --help"
  case "$command" in
    "")
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "-h --help -V --version" -- "$cur"))
      else
        COMPREPLY=($(compgen -W "$commands" -- "$cur"))
      fi
      ;;
    upload | check)
      if [[ "$cur" == -* ]]; then
        if [ "$command" = upload ]; then
          COMPREPLY=($(compgen -W "$run_options" -- "$cur"))
        else
          COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
        fi
      else
        # Images, and folders to find them in.
        compopt -o filenames 2> /dev/null
        COMPREPLY=($(compgen -f -X '!*.[hH][dD][fF]' -- "$cur") $(compgen -d -- "$cur"))
      fi
      ;;
    cable-test)
      COMPREPLY=($(compgen -W "$run_options" -- "$cur"))
      ;;
    ports)
      COMPREPLY=($(compgen -W "--json --names -h --help" -- "$cur"))
      ;;
    decode)
      if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "--json -h --help" -- "$cur"))
      else
        compopt -o filenames 2> /dev/null
        COMPREPLY=($(compgen -f -- "$cur"))
      fi
      ;;
  esac
}

complete -F _zandrel_cli zandrel-cli
