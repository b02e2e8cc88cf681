#!/usr/bin/env bash
# Builds the .deb of a build directory with cpack into a scratch directory and
# checks what a user installs: the program, the manual page gzipped where man
# looks for it, the completion, bash-completion recommended, and libsodium
# among the dependencies when the program uses it. cpack first builds what is
# out of date in that directory, so ctest runs this check alone.
#
#   scripts/check_package.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_package: $*" >&2; exit 1; }

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) ||
    fail "cpack failed: $(cat "$work/cpack.log")"
deb=$(ls "$work"/*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "cpack made no .deb"

files=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/bin/nimbrook ./usr/share/man/man1/nimbrook.1.gz \
    ./usr/share/bash-completion/completions/nimbrook; do
    grep -qx "$f" <<<"$files" || fail "$f is not in the package"
done
grep -qx './usr/share/man/man1/nimbrook.1' <<<"$files" && fail "the manual page is not gzipped"

dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/man/man1/nimbrook.1.gz | gzip -t ||
    fail "the packaged manual page is no gzip file"

[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] ||
    fail "Recommends: is '$(dpkg-deb -f "$deb" Recommends)', not bash-completion"
if ldd "$build/nimbrook" | grep -q libsodium; then
    dpkg-deb -f "$deb" Depends | grep -q libsodium || fail "libsodium is not among the dependencies"
fi
echo "check_package: $(basename "$deb") holds the program, the gzipped manual page and the completion"
