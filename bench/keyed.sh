#!/usr/bin/env bash
# The targets of -p on a 4000 x 3000 24-bit bitmap, measured in one run: the
# -p hide of 10 % of the -p room against the plain hide of the same payload,
# on every processor and on one, the -p extraction against the plain one, the
# key derivation alone, and the changes the coder made (payload bits per
# changed sample).
#
#   bench/keyed.sh [-b BIN] [-r RUNS] [-d DIR] [-w WIDTH] [-h HEIGHT]
#
# Times are the best of RUNS runs (default 5); the key derivation's time (an
# extraction from a tiny file with -p, less one without) is taken off the -p
# rows. Peak memory apart from the key derivation is measured with valgrind's
# massif when MASSIF=1 (slow): libsodium maps the derivation's memory apart
# from the heap, so the heap's peak is all the rest.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/bench/nimbrook
runs=5
dir=/tmp/nimbrook-keyed-bench
width=4000
height=3000
while getopts "b:r:d:w:h:" opt; do
    case $opt in
    b) bin=$OPTARG ;;
    r) runs=$OPTARG ;;
    d) dir=$OPTARG ;;
    w) width=$OPTARG ;;
    h) height=$OPTARG ;;
    *) exit 2 ;;
    esac
done
[ -x "$bin" ] || { echo "no nimbrook binary at $bin (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
mkdir -p "$dir"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$dir"' EXIT
export NIMBROOK_PASSPHRASE=${NIMBROOK_PASSPHRASE:-bench}

cover=$dir/cover.bmp
python3 "$here/scripts/media.py" bmp "$cover" --width "$width" --height "$height" --bits 24 >/dev/null
room=$("$bin" -i -p "$cover" 2>&1 | sed -n 's/^You may hide up to \([0-9]*\) bytes.*/\1/p')
len=$((room / 10))
head -c "$len" /dev/urandom >"$dir/payload"

# Best wall time in nanoseconds of a command run on a fresh copy of the cover
# (hiding) or on $dir/work as it is (extracting).
best()
{
    local fresh=$1 best="" t0 t1 t
    shift
    for _ in $(seq "$runs"); do
        [ "$fresh" = 1 ] && cp "$cover" "$dir/work"
        t0=$(date +%s%N); "$@" >/dev/null 2>&1; t1=$(date +%s%N)
        t=$((t1 - t0)); if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    echo "$best"
}

cores=$(nproc)
one=$(taskset -c 0 nproc)
plain_hide=$(best 1 "$bin" -q "$dir/work" "$dir/payload")
p_hide=$(best 1 "$bin" -q -p "$dir/work" "$dir/payload")
p_hide_1=$(best 1 taskset -c 0 "$bin" -q -p "$dir/work" "$dir/payload")
cp "$cover" "$dir/work"; "$bin" -q "$dir/work" "$dir/payload"
plain_x=$(best 0 "$bin" -q -x "$dir/work" /dev/null)
cp "$cover" "$dir/work"; "$bin" -q -p "$dir/work" "$dir/payload"
p_x=$(best 0 "$bin" -q -x -p "$dir/work" /dev/null)
"$bin" -q -x -p "$dir/work" "$dir/out"
cmp -s "$dir/out" "$dir/payload" || { echo "the -p payload came back different" >&2; exit 1; }
changed=$({ cmp -l "$cover" "$dir/work" || true; } | wc -l)

# The key derivation: a tiny file's extraction with -p, less without.
python3 "$here/scripts/media.py" bmp "$dir/tiny.bmp" --width 64 --height 48 --bits 24 >/dev/null
head -c 100 /dev/urandom >"$dir/tiny.in"
cp "$dir/tiny.bmp" "$dir/tiny.p.bmp"; "$bin" -q -p "$dir/tiny.p.bmp" "$dir/tiny.in"
"$bin" -q "$dir/tiny.bmp" "$dir/tiny.in"
kdf=$(( $(best 0 "$bin" -q -x -p "$dir/tiny.p.bmp" /dev/null) - $(best 0 "$bin" -q -x "$dir/tiny.bmp" /dev/null) ))

awk -v w="$width" -v h="$height" -v room="$room" -v len="$len" -v c="$cores" -v one="$one" \
    -v ph="$plain_hide" -v kh="$p_hide" -v kh1="$p_hide_1" -v px="$plain_x" -v kx="$p_x" \
    -v kdf="$kdf" -v ch="$changed" 'BEGIN {
    bits = 8 * (len + 16 * int((len + 65535) / 65536));
    printf "%d x %d 24-bit bitmap, -p room %d bytes, payload %d bytes (10 %%), %d processors\n", w, h, room, len, c;
    printf "key derivation                 %8.1f ms\n", kdf / 1e6;
    printf "plain hide                     %8.1f ms\n", ph / 1e6;
    printf "-p hide, %2d processors         %8.1f ms  %6.1f x plain (key derivation apart)\n", c, (kh - kdf) / 1e6, (kh - kdf) / ph;
    printf "-p hide, %2d processor          %8.1f ms  %6.1f x plain (key derivation apart)\n", one, (kh1 - kdf) / 1e6, (kh1 - kdf) / ph;
    printf "plain extraction               %8.1f ms\n", px / 1e6;
    printf "-p extraction                  %8.1f ms  %6.1f x plain (key derivation apart)\n", (kx - kdf) / 1e6, (kx - kdf) / px;
    printf "samples changed                %8d   %.2f payload bits per change (%.4f of the samples)\n", ch, bits / ch, ch / (3 * w * h);
}'

if [ "${MASSIF:-0}" = 1 ]; then
    cp "$cover" "$dir/work"
    valgrind --tool=massif --massif-out-file="$dir/massif.out" --max-snapshots=1000 \
        "$bin" -q -p "$dir/work" "$dir/payload" >/dev/null 2>&1
    # libsodium maps the derivation's 64 MiB apart from the heap: the heap's
    # peak is everything else.
    awk '/^mem_heap_B=/ { split($0, a, "="); v = a[2] + 0; if (v > most) most = v }
         END { printf "peak heap apart from the key derivation: %.1f MiB\n", most / 1048576 }' "$dir/massif.out"
fi
