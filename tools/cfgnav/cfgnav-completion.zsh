#compdef cfgnav
# zsh completion for cfgnav. Commands and options are read from the tool's
# own --help, so the completion follows the installed version; after a
# command, its own options and the global ones it accepts are offered.

# Prints "cmd NAME" and "opt NAME [ARG]" lines from `cfgnav ARGS... --help`.
_cfgnav_help() {
  "$@" --help 2>/dev/null | awk '
    /^[A-Za-z][^ ]*( [a-z]+)?:$/ { section = $0; next }
    section == "Subcommands:" && /^  [a-z]/ { print "cmd", $1 }
    (section == "Options:" || section == "Inherited options:") && /^  -/ {
      column = substr($0, 3)
      sub(/  .*/, "", column)
      split(column, parts, " ")
      n = split(parts[1], names, ",")
      for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print "opt", names[i], parts[2]
    }'
}

_cfgnav() {
  local prog=${words[1]} cur=${words[CURRENT]} command="" i word arg
  local help=$(_cfgnav_help "$prog")
  local -a subcommands options
  subcommands=(${(f)"$(awk '$1 == "cmd" { print $2 }' <<<"$help")"})

  # The command is the first word that names one; an option's value is skipped.
  for ((i = 2; i < CURRENT; i++)); do
    word=${words[i]}
    if [[ $word == -* ]]; then
      arg=$(awk -v o="$word" '$1 == "opt" && $2 == o { print $3 }' <<<"$help")
      [[ -n $arg ]] && ((i++))
    elif ((${subcommands[(Ie)$word]})); then
      command=$word
      help=$(_cfgnav_help "$prog" "$command")
      break
    fi
  done

  # The value of the previous option: a file name for FILE, a command name
  # for CMD, nothing otherwise.
  if ((CURRENT > 2)); then
    arg=$(awk -v o="${words[CURRENT - 1]}" '$1 == "opt" && $2 == o { print $3 }' <<<"$help")
    if [[ $arg == FILE ]]; then
      _files
      return
    elif [[ $arg == CMD ]]; then
      # zsh's table of the commands in PATH.
      compadd -- ${(k)commands}
      return
    elif [[ -n $arg ]]; then
      return 1
    fi
  fi

  if [[ -z $command && $cur != -* ]]; then
    compadd -- $subcommands
  else
    # Long names only: a short one has its long twin.
    options=(${(f)"$(awk '$1 == "opt" && $2 ~ /^--/ { print $2 }' <<<"$help")"})
    compadd -- $options
  fi
}

_cfgnav "$@"
