# bash completion for karvelo(1): the subcommands, the topics of `help`, the
# flags, and files and folders for <path>. <token> has no completion.

_karvelo() {
    local cur prev words cword
    if declare -F _init_completion >/dev/null; then
        _init_completion || return
    else
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
    fi
    local flags='-h --help -V --version'

    if ((cword == 1)); then
        if [[ $cur == -* ]]; then
            mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
        else
            mapfile -t COMPREPLY < <(compgen -W 'recv send help' -- "$cur")
        fi
        return
    fi

    case ${words[1]} in
        help)
            if ((cword == 2)); then
                mapfile -t COMPREPLY < <(compgen -W 'recv send' -- "$cur")
            fi
            return
            ;;
        recv | send) ;;
        *) return ;;
    esac

    # Which value is being typed: count the values before it as the program
    # reads them (after `--`, a word is a value even if it starts with `-`).
    local i only_values=0 values=0
    for ((i = 2; i < cword; i++)); do
        if ((!only_values)) && [[ ${words[i]} == -- ]]; then
            only_values=1
        elif ((only_values)) || [[ ${words[i]} != -?* ]]; then
            ((++values))
        fi
    done

    if ((!only_values)) && [[ $cur == -?* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$flags" -- "$cur")
    elif ((values == 0)); then
        # <path>: files and folders.
        if declare -F _filedir >/dev/null; then
            _filedir
        else
            compopt -o filenames 2>/dev/null
            mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        fi
    fi
    # <token>, and anything after it: nothing to offer.
}

complete -F _karvelo karvelo
