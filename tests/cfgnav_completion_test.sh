#!/usr/bin/env bash
# The bash completion of cfgnav, run against the built tool: commands, global
# and per-command options, and file names for FILE values.
#   cfgnav_completion_test.sh COMPLETION_FILE CFGNAV
set -euo pipefail
source "$1"
cfgnav=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
touch "$dir/data-set.json"

failures=0
# expect "WORD..." -- the words of the command line, the last one being completed
expect() {
  local want=$1
  shift
  COMP_WORDS=("$cfgnav" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _cfgnav
  local got=" ${COMPREPLY[*]} " w
  for w in $want; do
    if [[ $got != *" $w "* ]]; then
      echo "FAIL: [cfgnav $*] gives [${COMPREPLY[*]}], without $w"
      failures=$((failures + 1))
    fi
  done
}
expect_none() {
  COMP_WORDS=("$cfgnav" "$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _cfgnav
  if ((${#COMPREPLY[@]})); then
    echo "FAIL: [cfgnav $*] gives [${COMPREPLY[*]}], expected nothing"
    failures=$((failures + 1))
  fi
}

expect "is-unique has-revisions dictionaries info frozen domains members demo serve" ""
expect "--server --demo --trace --timeout --deadline --connect-timeout --retries --token-file --token-command --negotiate --cacert --cert --key --key-password-file --cookie-file --cookie-jar --proxy --output --parallel --lines --human --help --version" "--"
expect "info is-unique" --server http://127.0.0.1:1 i
expect "--list-form" info --
expect "--port --data" --human serve --
expect "$dir/data-set.json" serve --data "$dir/da"
expect "$dir/data-set.json" --trace "$dir/"
expect "$dir/data-set.json" -o "$dir/"
expect "$dir/data-set.json" --demo --token-file "$dir/"
expect "$dir/data-set.json" --cacert "$dir/d"
expect "$dir/data-set.json" --cert "$dir/d"
expect "$dir/data-set.json" is-unique --key-password-file "$dir/"
expect "sh" --token-command s
expect "sh" is-unique --token-command s
expect_none --retries ""
expect_none --parallel ""
expect "is-unique" -o out.json --parallel 4 is-
expect "--ids-from" has-revisions --
expect_none --server ""
expect_none --proxy ""
expect "--help" is-unique --
# After a command: the global options it accepts, also with a value.
expect "--server --demo --human --lines --parallel --output --negotiate" is-unique --
expect "--trace --timeout" demo --
expect "$dir/data-set.json" is-unique --trace "$dir/"
expect_none info --retries ""

((failures == 0)) && echo "completion ok"
exit $((failures > 0))
