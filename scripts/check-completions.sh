#!/usr/bin/env bash
# Checks the shell completions in completions/: each file parses in its shell
# (zsh and fish only where installed), and each completion offers the
# subcommands, the topics of `help`, files and folders for <path> and nothing
# for <token>. With bash-completion installed, the bash completion is tried
# both with and without it; zsh completes in an interactive zsh on a
# pseudo-terminal, which prints every candidate its completion adds.
set -euo pipefail
export LC_ALL=C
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
mkdir -p "$scratch/tree/folder one" "$scratch/tree/data"
touch "$scratch/tree/file.txt"
cd "$scratch/tree"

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

if command -v zsh >/dev/null; then
  cat >"$scratch/zsh-setup" <<'ZSH'
autoload -U compinit
compinit -u -D
compadd() {
  local -a hits
  builtin compadd -O hits "$@"
  local h
  for h in $hits; do print -r -- "<<$h>>"; done
  builtin compadd "$@"
}
comppostfuncs=(exit)
bindkey '^I' complete-word
ZSH
  cat >"$scratch/zsh-drive" <<'ZSH'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "fpath=(${(q)1} \$fpath); source ${(q)2}"
zpty -n -w z "$3"$'\t'
local out
while zpty -r z out; do print -r -- "$out"; done
zpty -d z
ZSH
  zsh_offers() {
    timeout 20 zsh -f "$scratch/zsh-drive" "$dir" "$scratch/zsh-setup" "$1" |
      grep -o '<<[^>]*>>' | sed 's/^<<//; s/>>$//' | sort -u | paste -sd " " -
  }
  expect zsh "karvelo " "help recv send" "$(zsh_offers 'karvelo ')"
  expect zsh "karvelo -" "--help --version -V -h" "$(zsh_offers 'karvelo -')"
  expect zsh "karvelo help " "recv send" "$(zsh_offers 'karvelo help ')"
  expect zsh "karvelo recv " 'data file.txt folder\ one' \
    "$(zsh_offers 'karvelo recv ')"
  expect zsh "karvelo send -- " 'data file.txt folder\ one' \
    "$(zsh_offers 'karvelo send -- ')"
  expect zsh "karvelo send data " "" "$(zsh_offers 'karvelo send data ')"
fi

[ "$failures" -eq 0 ] || exit 1
echo "check-completions: ok"
