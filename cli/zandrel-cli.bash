# bash completion for zandrel-cli: its commands, their options, serial ports after
# --port, images (.hdf) as the image argument, files after --log, --debug-copy and
# --trace, and traces as decode's argument.

_zandrel_cli_ports() {
  local ports=() device
  for device in /dev/serial/by-id/* /dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/ttyAMA* /dev/rfcomm*; do
    [ -e "$device" ] && ports+=("$device")
  done
  # A path being typed elsewhere (a pty of a simulator, say) completes as a file.
  if [ -n "$cur" ] && [[ "$cur" != /dev/* ]]; then
    compopt -o filenames 2> /dev/null
    COMPREPLY=($(compgen -f -- "$cur"))
    return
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
    --port)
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

  local run_options="--port --speed -d --debug -q --quiet --log --debug-copy --trace --yes -h --help"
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
      COMPREPLY=($(compgen -W "--json -h --help" -- "$cur"))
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
