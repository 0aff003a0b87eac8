#!/usr/bin/env bash
# The manual page and the bash completion of tavi-host, against the program:
# the page renders without a warning from groff -ww or man; every option and
# every exit code the program's help texts name is in the page; completion,
# sourced in bash (with and without the bash-completion helpers), offers the
# commands, each command's options, option values and file names; and every
# option it offers for a command is one that command takes.
# Usage: check_cli_docs.sh SOURCE_DIR TAVI_HOST
set -euo pipefail
source=$(cd "$1" && pwd -P)
host=$2
page="$source/host/tavi-host.1"
completion="$source/host/tavi-host.bash-completion"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "cli docs: $*" >&2; exit 1; }

# --- The page renders cleanly.
warnings=$(groff -ww -man -Tutf8 -z "$page" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff -ww warns: $warnings"
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man -l failed: $warnings"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
rendered=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$page" 2>/dev/null)

# --- Every option and exit code of the help texts is in the page.
help=$("$host" --help; "$host" stream --help; "$host" cd --help)
for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  grep -qF -- "$option" <<<"$rendered" || fail "the page lacks $option"
done
status=$(sed -n '/^EXIT STATUS/,/^EXAMPLES/p' <<<"$rendered")
for code in $(grep -oE '^ {2,3}[0-9]+(, [0-9]+)*' <<<"$help" | tr -d ' ' | tr ',' '\n' | sort -un); do
  grep -qE "^([0-9]+, )*$code(,| |$)" <<<"$(sed 's/^ *//' <<<"$status")" || fail "the page's EXIT STATUS lacks $code"
done

# --- Completion answers.
mkdir -p "$work/files/sub"
mkdir -p "$work/files/two words" "$work/files/st*r"
touch "$work/files/bank.dls" "$work/files/other.dls" "$work/files/a b.dls"
# complete_words LOADER WORD...: what the completion offers for the last
# word of "tavi-host WORD...", one per line.
complete_words() {
  local loader=$1
  shift
  bash --norc --noprofile -c '
    '"$loader"'
    source "$1"
    shift
    COMP_WORDS=(tavi-host "$@")
    COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    cd "$0"
    _tavi_host tavi-host "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}"
  ' "$work/files" "$completion" "$@"
}
helpers=""
[ -f /usr/share/bash-completion/bash_completion ] && helpers="source /usr/share/bash-completion/bash_completion"
for loader in "" "$helpers"; do
  expect() {  # expect "WANTED" WORD...: every wanted word is offered
    local wanted=$1
    shift
    local got
    got=$(complete_words "$loader" "$@")
    for w in $wanted; do
      grep -qxF -- "$w" <<<"$got" || fail "completing '$*' (${loader:-no helpers}) lacks $w: $(tr '\n' ' ' <<<"$got")"
    done
  }
  expect "info extract stream cd" ""
  expect "list rip" cd ""
  expect "--jitter-correction" cd rip --j
  expect "--instruments" info --in
  expect "hooks block" --pool ""
  expect "bank.dls other.dls sub" info ""
  expect "- bank.dls" stream http://x/ --out ""
  expect "all" cd rip /dev/cdrom ""
  # A name with a blank or a star is one answer, as it is.
  for words in "extract bank.dls tw|two words" "extract bank.dls st|st*r" "info a|a b.dls"; do
    got=$(complete_words "$loader" ${words%|*})
    [ "$got" = "${words#*|}" ] || fail "completing '${words%|*}' (${loader:-no helpers}) gives: $(tr '\n' '|' <<<"$got")"
  done
  [ -z "$(complete_words "$loader" info --js)" ] && fail "no option completed for info --js"
  [ "$(complete_words "$loader" cd list --)" = "$(printf '%s\n' --json --help | sort)" ] ||
    [ "$(complete_words "$loader" cd list -- | sort)" = "$(printf '%s\n' --help --json)" ] ||
    fail "cd list offers: $(complete_words "$loader" cd list --)"
done

# --- What completion offers, each command takes.
value_of() {
  case $1 in
    --plugin) echo "$work/none.so" ;; --pool) echo hooks ;; --wave) echo 0 ;; --out) echo "$work/out" ;;
    --seconds) echo 0.1 ;; --timeout) echo 100 ;; --proxy) echo "" ;; --ca) echo "$work/none.pem" ;; --reconnect) echo 1 ;;
    *) return 1 ;;
  esac
}
for command in info extract stream "cd list" "cd rip"; do
  # shellcheck disable=SC2086
  options=$(complete_words "" $command --)
  for option in $options; do
    case $option in -h | --help) continue ;; esac
    args=($command)
    value=$(value_of "$option") && args+=("$option" "$value") || args+=("$option")
    err=$("$host" "${args[@]}" 2>&1 >/dev/null </dev/null) || true
    if grep -qE "unknown option|does not apply to|takes no value|needs a value" <<<"$err"; then
      fail "completion offers $option for $command, which refuses it: $err"
    fi
  done
done
echo "cli docs ok"
