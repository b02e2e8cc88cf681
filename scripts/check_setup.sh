#!/usr/bin/env bash
# Runs scripts/setup.sh against stand-ins of dpkg-query, apt-get and id that
# record what they are asked, and checks what it does: nothing when every
# package is there, exactly the missing ones installed as root, a list and
# status 1 as another user, a list and status 0 with -n. Also checks that the
# README's two first commands begin with it and that .ci/run calls it.
#
#   scripts/check_setup.sh [SOURCE_DIR]
set -euo pipefail
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_setup: $*" >&2; exit 1; }

mkdir "$work/bin"
# dpkg-query: installed unless the name is in $work/missing
cat >"$work/bin/dpkg-query" <<'EOF'
#!/bin/sh
name=$(eval echo "\${$#}")
if grep -qx "$name" "$STUB_DIR/missing"; then
    echo "dpkg-query: no packages found matching $name" >&2; exit 1
fi
printf 'install ok installed'
EOF
cat >"$work/bin/apt-get" <<'EOF'
#!/bin/sh
echo "$*" >>"$STUB_DIR/apt.log"
EOF
cat >"$work/bin/id" <<'EOF'
#!/bin/sh
echo "$STUB_UID"
EOF
chmod +x "$work/bin/"*
export STUB_DIR=$work PATH="$work/bin:$PATH"

# run UID MISSING... [-- ARGS]: sets the missing packages, runs the script,
# leaves its status in $status, its output in $work/out and $work/err
run() {
    export STUB_UID=$1
    shift
    : >"$work/missing"
    : >"$work/apt.log"
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        echo "$1" >>"$work/missing"
        shift
    done
    [ $# -gt 0 ] && shift
    status=0
    sh "$src/scripts/setup.sh" "$@" >"$work/out" 2>"$work/err" || status=$?
}

run 0
[ $status = 0 ] || fail "all installed: status $status"
[ ! -s "$work/out" ] && [ ! -s "$work/err" ] || fail "all installed: it printed $(cat "$work/out" "$work/err")"
[ ! -s "$work/apt.log" ] || fail "all installed: apt-get was called: $(cat "$work/apt.log")"

run 0 libsodium-dev hyperfine
[ $status = 0 ] || fail "as root: status $status ($(cat "$work/err"))"
grep -qx "update -qq" "$work/apt.log" || fail "as root: no apt-get update"
grep -qx "install -y -qq libsodium-dev hyperfine" "$work/apt.log" ||
    fail "as root: apt-get was asked: $(cat "$work/apt.log")"

run 1000 libsodium-dev
[ $status = 1 ] || fail "as a user: status $status"
grep -qx "setup.sh would install: libsodium-dev" "$work/out" || fail "as a user: it said $(cat "$work/out")"
grep -q "sudo sh scripts/setup.sh" "$work/err" || fail "as a user: no word of sudo"
[ ! -s "$work/apt.log" ] || fail "as a user: apt-get was called"

run 0 clang libpng-dev -- -n
[ $status = 0 ] || fail "-n: status $status"
grep -qx "setup.sh would install: libpng-dev clang" "$work/out" || fail "-n: it said $(cat "$work/out")"
[ ! -s "$work/apt.log" ] || fail "-n: apt-get was called"

# The README's first two commands and CI begin with it.
first=$(sed -n '/^```sh$/,/^```$/p' "$src/README.md" | sed -n '2,3p')
[ "$(echo "$first" | grep -c '^sh scripts/setup.sh && cmake --preset ')" = 2 ] ||
    fail "the README's first commands do not begin with sh scripts/setup.sh: $first"
grep -q '^sh scripts/setup.sh$' "$src/.ci/run" || fail ".ci/run does not call scripts/setup.sh"
grep -q 'apt-get' "$src/.ci/run" && fail ".ci/run installs packages of its own"
echo "check_setup: ok"
