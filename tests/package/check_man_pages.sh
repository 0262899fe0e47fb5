#!/usr/bin/env bash
# The manual pages and the bash completion name exactly the options that
# the programs' --help names, and the completion offers audio files whose
# names hold spaces as one word each.
#
#   check_man_pages.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")

# "-h, --help   Displays ..." -> "-h" "--help", one a line, sorted.
help_options() {
  "$@" --help | sed -n '/^Options:/,/^$/p' | grep -oE '^  (-[a-z], )?--[a-z-]+' | tr -d ' ' | tr ',' '\n' | sort
}

# The first word of each entry of the OPTIONS section: ".BR \-h ", " \-\-help".
page_options() {
  sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | grep -A1 '^\.TP' | grep -E '^\.B[IR]? ' |
    sed -e 's/\\-/-/g' | grep -oE '(^|[ "])--?[a-z][a-z-]*' | tr -d ' "' | sort
}

status=0
compare() {
  local what=$1 expected=$2 found=$3
  if [[ "$expected" != "$found" ]]; then
    echo "$what differs from --help:" >&2
    diff <(echo "$expected") <(echo "$found") >&2 || true
    status=1
  fi
}

cli_help=$(help_options "$build_dir/cli/tonvale-cli")
window_help=$(help_options "$build_dir/gui/tonvale")
[[ -n "$cli_help" && -n "$window_help" ]] || { echo "no options read from --help" >&2; exit 1; }
compare "tonvale-cli.1" "$cli_help" "$(page_options "$source_dir/packaging/man/tonvale-cli.1.in")"
compare "tonvale.1" "$window_help" "$(page_options "$source_dir/packaging/man/tonvale.1.in")"
completion_words=$(sed -n "/compgen -W '/,/'/p" "$source_dir/packaging/tonvale-cli.bash-completion" |
  grep -oE '(^|[ '"'"'])--?[a-z][a-z-]*' | tr -d " '" | sort)
compare "the bash completion" "$cli_help" "$completion_words"

work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/My Album"
touch "$work/My Album/01 Intro.wav" "$work/My Album/02 Song.FLAC" "$work/My Album/notes.txt"
offered=$(cd "$work" && bash -c 'shopt -s extglob; source "$1"; COMP_WORDS=(tonvale-cli "My Album/"); COMP_CWORD=1
  _tonvale_cli; printf "%s\n" "${COMPREPLY[@]}"' sh "$source_dir/packaging/tonvale-cli.bash-completion" | sort)
compare_offered=$'My Album/01 Intro.wav\nMy Album/02 Song.FLAC'
if [[ "$offered" != "$compare_offered" ]]; then
  echo "the completion offers:" >&2
  echo "$offered" >&2
  status=1
fi
exit $status
