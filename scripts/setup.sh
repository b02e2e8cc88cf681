#!/bin/sh
# Installs the Debian packages that the build, the tests, the benchmarks and
# the fuzz targets need, so that every feature and every test works on a fresh
# Debian or Ubuntu machine.
#
#   sh scripts/setup.sh        as root (or sudo sh scripts/setup.sh): installs
#                              what is missing; silent when all is there
#   sh scripts/setup.sh -n     says what it would install, installs nothing
#
# Run as another user with packages missing, it says what it would install and
# how, and ends with status 1, so that a command chained after it does not
# build a program that lacks features.
set -eu

# The packages: one a line, the Debian name and then what needs it. A new
# dependency is one more line here; .ci/run and the README use this list.
packages='
cmake               the build
g++                 the build
make                the build
pkg-config          the build finds libsodium and libpng through it
libsodium-dev       -p (sealing under a passphrase)
libpng-dev          PNG carriers
zlib1g-dev          PNG carriers
libgtest-dev        the tests
libbenchmark-dev    the benchmarks (bench/)
python3             tests and scripts
python3-numpy       bench/detect.py and bench/concealment.py
python3-sklearn     the trained detector in bench/
python3-nacl        the independent reader of the sealed form
python3-pil         PNG pictures in tests and bench/
imagemagick         tests on pictures (the real convert and identify)
sox                 tests on sounds
alsa-utils          sample sounds for bench/concealment.py
strace              tests of system calls
util-linux          runuser, for tests as a second user
valgrind            the valgrind tests
gpg                 tests of the README pipes
age                 tests of the README pipes
man-db              the install test finds the manual page
clang               the fuzz targets
libclang-rt-dev     the fuzzer runtime of clang
clang-format        the formatting check
pngcheck            checks written PNG files
hyperfine           bench/whole_process.sh
'

dry_run=
case "${1-}" in
    -n | --dry-run) dry_run=1 ;;
    '') ;;
    *)
        echo "usage: sh scripts/setup.sh [-n]" >&2
        exit 2
        ;;
esac

names=$(printf '%s\n' "$packages" | awk 'NF { print $1 }')

if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    echo "setup.sh: not a Debian or Ubuntu system; install the equivalents of:" >&2
    printf '  %s\n' $names >&2
    exit 0
fi

missing=
for name in $names; do
    status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null || true)
    case "$status" in
        *" installed") ;;
        *) missing="$missing $name" ;;
    esac
done
missing=${missing# }
[ -n "$missing" ] || exit 0

if [ -n "$dry_run" ] || [ "$(id -u)" != 0 ]; then
    echo "setup.sh would install: $missing"
    [ -n "$dry_run" ] && exit 0
    echo "Run it as root to install them: sudo sh scripts/setup.sh" >&2
    exit 1
fi

echo "setup.sh: installing $missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
# shellcheck disable=SC2086 # one word per package
apt-get install -y -qq $missing >/dev/null
