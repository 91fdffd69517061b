# fish completion for cfgnav. Commands and options are read from the tool's
# own --help, so the completion follows the installed version; after a
# command, its own options and the global ones it accepts are offered.

# Prints "cmd NAME" and "opt NAME [ARG]" lines from `cfgnav ARGS... --help`.
function __cfgnav_help
    $argv --help 2>/dev/null | awk '
    /^[A-Za-z][^ ]*( [a-z]+)?:$/ { section = $0; next }
    section == "Subcommands:" && /^  [a-z]/ { print "cmd", $1 }
    (section == "Options:" || section == "Inherited options:") && /^  -/ {
      column = substr($0, 3)
      sub(/  .*/, "", column)
      split(column, parts, " ")
      n = split(parts[1], names, ",")
      for (i = 1; i <= n; i++) if (names[i] ~ /^-/) print "opt", names[i], parts[2]
    }'
end

# The words to offer for the command line being edited.
function __cfgnav_complete
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $words[1]
    set -l help (__cfgnav_help $prog)
    set -l commands (string replace -rf '^cmd ' '' -- $help)
    set -l command
    # The command is the first word that names one; an option's value is skipped.
    set -l i 2
    while test $i -le (count $words)
        set -l word $words[$i]
        if string match -q -- '-*' $word
            set -l arg (string replace -rf "^opt \Q$word\E (\S+)\$" '$1' -- $help)
            test -n "$arg"; and set i (math $i + 1)
        else if contains -- $word $commands
            set command $word
            set help (__cfgnav_help $prog $command)
            break
        end
        set i (math $i + 1)
    end
    # The value of the previous option: a file name for FILE, a command name
    # for CMD, nothing otherwise.
    if test (count $words) -gt 1
        set -l prev $words[-1]
        set -l arg (string replace -rf "^opt \Q$prev\E (\S+)\$" '$1' -- $help)
        if test "$arg" = FILE
            __fish_complete_path $cur
            return
        else if test "$arg" = CMD
            complete -C "$cur"
            return
        else if test -n "$arg"
            return
        end
    end
    if test -z "$command"; and not string match -q -- '-*' $cur
        printf '%s\n' $commands
    else
        # Long names only: a short one has its long twin.
        string replace -rf '^opt (--\S+).*' '$1' -- $help
    end
end

complete -c cfgnav -f -a '(__cfgnav_complete)'
