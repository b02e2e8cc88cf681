#!/usr/bin/env bash
# Installs a build into a scratch prefix and checks what a user gets: the
# program runs, the manual page is found and renders without warnings, the
# bash completion loads and completes, and every exit status, error message and
# switch of the program is documented in the manual page (the statuses in the
# README too).
#
#   scripts/check_install.sh BUILD_DIR [SOURCE_DIR]
set -euo pipefail
build=$1
src=${2:-$(cd "$(dirname "$0")/.." && pwd)}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null
bin=$prefix/bin/nimbrook
page_gz=$prefix/share/man/man1/nimbrook.1.gz
page=$prefix/nimbrook.1 # unpacked, for the checks below
completion=$prefix/share/bash-completion/completions/nimbrook
[ -x "$bin" ] || fail "no program at bin/nimbrook"
[ -f "$page_gz" ] || fail "no manual page at share/man/man1/nimbrook.1.gz"
gzip -dc "$page_gz" >"$page" || fail "the manual page is no gzip file"
[ -f "$completion" ] || fail "no completion at share/bash-completion/completions/nimbrook"

"$bin" -h 2>"$prefix/help.txt" || fail "nimbrook -h ended with status $?"
grep -q '^Nimbrook v2.0' "$prefix/help.txt" || fail "nimbrook -h shows no banner"

if command -v man >/dev/null; then
    found=$(MANPATH=$prefix/share/man man -w nimbrook) || fail "man does not find the page"
    [ "$found" = "$page_gz" ] || fail "man finds $found instead of $page_gz"
fi
if command -v groff >/dev/null; then
    warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "the manual page renders with warnings: $warnings"
fi

bash -n "$completion" || fail "the completion does not parse"
got=$(bash -c 'source "$1"; COMP_WORDS=(nimbrook -n); COMP_CWORD=1; _nimbrook; echo "${COMPREPLY[*]}"' _ "$completion")
[ "$got" = "-nf -nc -nu" ] || fail "completing -n gives '$got'"

# Every exit status the program names, in the manual page and the README.
statuses=$(grep -oE 'exit_[a-z_]+ = [0-9]+' "$src/src/base/console.h" | awk '{print $3}' | sort -un)
[ -n "$statuses" ] || fail "no exit statuses found in src/base/console.h"
for s in $statuses; do
    grep -qx "\.B $s" "$page" || fail "exit status $s is not in the manual page"
    grep -q "^| $s |" "$src/README.md" || fail "exit status $s is not in the README"
done
# Every error message of the program, in the manual page (as one line of it).
plain=$(sed -e 's/\\f[BIPR]//g' -e 's/\\-/-/g' "$page")
while IFS= read -r message; do
    grep -qF -- "$message" <<<"$plain" || fail "the message '$message' is not in the manual page"
done < <(grep -rhoE '"Error[^"]*"' "$src/src" | sed -e 's/^"//' -e 's/"$//' -e 's/\\n$//' | sort -u)
# Every switch, in the manual page.
for sw in x i v q h m u nf nc nu; do
    grep -qE "^\.(B|BR) \\\\-$sw( |\$)" "$page" || fail "switch -$sw is not in the manual page"
done
echo "check_install: program, manual page and completion install and agree with the program"
