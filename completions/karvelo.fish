# fish completion for karvelo(1): the subcommands, the topics of `help`, the
# flags, and files and folders for <path>. <token> has no completion.

# True when the command line so far is `karvelo SUB` followed by exactly N
# values (an empty SUB: no subcommand yet). The flags are not values, except
# after `--`, as the program reads them.
function __karvelo_at --argument-names sub n
    set -l tokens (commandline -opc)
    set -e tokens[1]
    if test -z "$sub"
        test (count $tokens) -eq 0
        return
    end
    test "$tokens[1]" = "$sub"; or return
    set -e tokens[1]
    set -l values 0
    set -l only_values 0
    for token in $tokens
        if test $only_values -eq 0 -a "$token" = --
            set only_values 1
        else if test $only_values -eq 1; or not string match -qr -- '^-.' $token
            set values (math $values + 1)
        end
    end
    test $values -eq $n
end

complete -c karvelo -f
complete -c karvelo -s h -l help -d 'Print help information'
complete -c karvelo -s V -l version -d 'Print version information'

complete -c karvelo -n '__karvelo_at "" 0' -a recv -d 'Accept connections and print a token'
complete -c karvelo -n '__karvelo_at "" 0' -a send -d 'Connect via a token'
complete -c karvelo -n '__karvelo_at "" 0' -a help -d 'Print the help of karvelo or of a subcommand'

complete -c karvelo -n '__karvelo_at help 0' -a 'recv send'

# <path>: files and folders.
complete -c karvelo -n '__karvelo_at recv 0' -F
complete -c karvelo -n '__karvelo_at send 0' -F
