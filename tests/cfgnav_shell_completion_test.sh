#!/usr/bin/env bash
# The zsh and fish completions of cfgnav, run against the built tool: the
# same cases for both shells. A shell that is not installed is skipped
# (exit 77).
#   cfgnav_shell_completion_test.sh zsh|fish COMPLETION_FILE CFGNAV
set -euo pipefail
shell=$1 file=$2 cfgnav=$3
command -v "$shell" >/dev/null || { echo "SKIP: $shell is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/data-set.json"

# The words offered for a command line whose last word is being completed.
offered() {
  if [[ $shell == zsh ]]; then
    local words="" w
    for w in "$cfgnav" "$@"; do words+=" ${w@Q}"; done
    # compadd and _files stand in for the completion system's own: each
    # prints the words it is given.
    zsh -fc 'compadd() { while [[ $1 != -- ]]; do shift; done; shift; print -l -- "$@"; }
             _files() { print -l -- '"${dir@Q}"'/*; }
             words=('"$words"'); CURRENT=${#words}; source '"${file@Q}" || true
  else
    local line="cfgnav" w
    for w in "$@"; do line+=" $w"; done
    fish -c "function cfgnav; ${cfgnav@Q} \$argv; end; source ${file@Q}; complete -C ${line@Q}" | cut -f1
  fi
}

failures=0
# expect "WORD..." ARGS...: each WORD is offered for `cfgnav ARGS...`.
expect() {
  local want=$1 got w
  shift
  got=" $(offered "$@" | tr '\n' ' ') "
  for w in $want; do
    if [[ $got != *" $w "* ]]; then
      echo "FAIL: $shell: [cfgnav $*] gives [$got], without $w"
      failures=$((failures + 1))
    fi
  done
}
expect_none() {
  local got
  got=$(offered "$@")
  if [[ -n $got ]]; then
    echo "FAIL: $shell: [cfgnav $*] gives [$got], expected nothing"
    failures=$((failures + 1))
  fi
}

expect "is-unique has-revisions dictionaries info frozen domains members demo serve" ""
expect "info is-unique" i
expect "--server --demo --trace --retries --negotiate --parallel --lines --human --version" --
# After a command: its own options and the global ones it accepts.
expect "--ids-from --server --demo --lines --human --parallel --negotiate" is-unique --
expect "--list-form --ids-from --server --trace" info --
expect "--port --data --max-body" serve --
expect "$dir/data-set.json" --trace "$dir/"
expect "$dir/data-set.json" is-unique --token-file "$dir/"
expect "sh" --token-command s
expect "is-unique" --parallel 4 is-
expect_none --retries ""

((failures == 0)) && echo "$shell completion ok"
exit $((failures > 0))
