#!/usr/bin/env bash
# Checks the shell completions in completions/: each file parses in its shell
# (zsh and fish only where installed), and the bash and fish completions offer
# the subcommands, the topics of `help`, files and folders for <path> and
# nothing for <token>. With bash-completion installed, the bash completion is
# tried both with and without it.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$PWD/completions

bash -n "$dir/karvelo.bash"
if command -v zsh >/dev/null; then
  zsh -n "$dir/_karvelo"
else
  echo "check-completions: zsh not installed, _karvelo not checked" >&2
fi
if command -v fish >/dev/null; then
  fish --no-execute "$dir/karvelo.fish"
else
  echo "check-completions: fish not installed, karvelo.fish not checked" >&2
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/folder one" "$scratch/data"
touch "$scratch/file.txt"
cd "$scratch"

failures=0
expect() {  # expect SHELL LINE WANTED GOT
  if [ "$3" != "$4" ]; then
    printf 'check-completions: %s: "%s" offers [%s], wanted [%s]\n' \
      "$1" "$2" "$4" "$3" >&2
    failures=$((failures + 1))
  fi
}

# The words bash offers for LINE (the last word may be empty), sorted and on
# one line; $1 says whether bash-completion is loaded first.
bash_offers() {
  KV_LINE=$2 KV_BASH_COMPLETION=$1 bash --norc --noprofile -c '
    shopt -s extglob progcomp
    if [ "$KV_BASH_COMPLETION" = yes ]; then
      . /usr/share/bash-completion/bash_completion
    fi
    . "$0"
    read -r -a COMP_WORDS <<<"$KV_LINE"
    [[ $KV_LINE == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$KV_LINE
    COMP_POINT=${#KV_LINE}
    _karvelo karvelo "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sed "/^$/d" | sort | paste -sd " " -
  ' "$dir/karvelo.bash"
}

modes=(no)
[ -r /usr/share/bash-completion/bash_completion ] && modes+=(yes)
for mode in "${modes[@]}"; do
  name="bash (bash-completion: $mode)"
  expect "$name" "karvelo " "help recv send" "$(bash_offers $mode 'karvelo ')"
  expect "$name" "karvelo r" "recv" "$(bash_offers $mode 'karvelo r')"
  expect "$name" "karvelo --v" "--version" "$(bash_offers $mode 'karvelo --v')"
  expect "$name" "karvelo help " "recv send" "$(bash_offers $mode 'karvelo help ')"
  expect "$name" "karvelo help recv " "" "$(bash_offers $mode 'karvelo help recv ')"
  expect "$name" "karvelo recv " "data file.txt folder one" \
    "$(bash_offers $mode 'karvelo recv ')"
  expect "$name" "karvelo send f" "file.txt folder one" \
    "$(bash_offers $mode 'karvelo send f')"
  expect "$name" "karvelo send -- " "data file.txt folder one" \
    "$(bash_offers $mode 'karvelo send -- ')"
  expect "$name" "karvelo send data " "" "$(bash_offers $mode 'karvelo send data ')"
  expect "$name" "karvelo send data --h" "--help" \
    "$(bash_offers $mode 'karvelo send data --h')"
done

if command -v fish >/dev/null; then
  fish_offers() {
    fish --no-config -c 'source $argv[1]; complete -C"$argv[2]"' \
      "$dir/karvelo.fish" "$1" | cut -f1 | sort | paste -sd " " -
  }
  expect fish "karvelo " "help recv send" "$(fish_offers 'karvelo ')"
  expect fish "karvelo help " "recv send" "$(fish_offers 'karvelo help ')"
  expect fish "karvelo recv " "data/ file.txt folder one/" \
    "$(fish_offers 'karvelo recv ')"
  expect fish "karvelo send data " "" "$(fish_offers 'karvelo send data ')"
fi

[ "$failures" -eq 0 ] || exit 1
echo "check-completions: ok"
