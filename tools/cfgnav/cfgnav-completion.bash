# bash completion for cfgnav. Commands and options are read from the tool's
# own --help, so the completion follows the installed version; after a
# command, its own options and the global ones it accepts ("Inherited
# options:") are offered.

# Prints "cmd NAME" and "opt NAME [ARG]" lines from `cfgnav ARGS... --help`.
_cfgnav_help() {
  "$@" --help 2>/dev/null | awk '
    /^[A-Za-z][^ ]*:$/ { section = $0; next }
    section == "Subcommands:" && /^  [a-z]/ { print "cmd", $1 }
    (section == "Options:" || section == "Inherited options:") && /^  -/ {
      # The first column ("--port INT", "-h,--help") ends at two blanks.
      column = substr($0, 3)
      sub(/  .*/, "", column)
      split(column, parts, " ")
      n = split(parts[1], names, ",")
      for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print "opt", names[i], parts[2]
    }'
}

_cfgnav() {
  local cur=${COMP_WORDS[COMP_CWORD]} prog=${COMP_WORDS[0]}
  local help command="" i word arg
  help=$(_cfgnav_help "$prog")
  local commands
  commands=$(awk '$1 == "cmd" { print $2 }' <<<"$help")

  # The command is the first word that names one; an option's value is skipped.
  for ((i = 1; i < COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    if [[ $word == -* ]]; then
      arg=$(awk -v o="$word" '$1 == "opt" && $2 == o { print $3 }' <<<"$help")
      [[ -n $arg ]] && ((i++))
    elif grep -qxF -- "$word" <<<"$commands"; then
      command=$word
      help=$(_cfgnav_help "$prog" "$command")
      break
    fi
  done

  # The value of the previous option: a file name for FILE, a command name
  # for CMD, nothing otherwise.
  if ((COMP_CWORD > 1)); then
    arg=$(awk -v o="${COMP_WORDS[COMP_CWORD - 1]}" '$1 == "opt" && $2 == o { print $3 }' <<<"$help")
    if [[ $arg == FILE ]]; then
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
    elif [[ $arg == CMD ]]; then
      mapfile -t COMPREPLY < <(compgen -c -- "$cur")
      return
    elif [[ -n $arg ]]; then
      COMPREPLY=()
      return
    fi
  fi

  # Long names only: a short one has its long twin.
  local words
  words=$(awk '$1 == "opt" && $2 ~ /^--/ { print $2 }' <<<"$help")
  if [[ -z $command && $cur != -* ]]; then
    words=$commands
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _cfgnav cfgnav
