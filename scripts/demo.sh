#!/bin/sh
# Hides the bundled sample payload in a copy of the bundled sample sound, shows
# the capacity, extracts the payload again and compares it with the original.
set -eu
bin=${1:-build/default/nimbrook}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/samples/sample.wav" "$work/cover.wav"
"$bin" -i "$work/cover.wav"
"$bin" "$work/cover.wav" "$here/samples/secret.txt"
"$bin" -x "$work/cover.wav" "$work/extracted.txt"
cmp "$here/samples/secret.txt" "$work/extracted.txt"
echo "demo: the extracted payload is identical to samples/secret.txt"
