#!/usr/bin/env bash
# Compares nimbrook with another hiding tool on small covers: capacity, wall
# time of hiding and extracting, peak memory, and the I/O floor of each file.
# The other tool is given by its command name with -c and is driven through
# the command-line interface "embed -cf COVER -ef FILE -p PASS -Z -e none -f -q",
# "extract -sf FILE -xf OUT -p PASS -f -q" and "info FILE -p PASS"; without -c
# only nimbrook is measured. Prints one Markdown table row per cover.
#
#   scripts/compare.sh [-b BIN] [-c OTHER] [-r RUNS]
#
# Covers (noise, fixed seeds): a 1600 x 1200 bitmap at 24 bits, 8 bits grey
# and 8 bits colour-mapped; ten seconds of 44.1 kHz sound as 16-bit stereo
# and 8-bit mono WAV and as 8-bit VOC. The payload, the same for both tools,
# is an eighth of the smaller of the two capacities. Times are the best of
# RUNS runs (default 3), each on a fresh copy of the cover.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/default/nimbrook
other=""
runs=3
while getopts "b:c:r:" opt; do
    case $opt in
    b) bin=$OPTARG ;;
    c) other=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) exit 2 ;;
    esac
done
[ -x "$bin" ] || { echo "no nimbrook binary at $bin" >&2; exit 2; }
[ -z "$other" ] || command -v "$other" >/dev/null || { echo "$other is not installed" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is needed (apt-get install time)" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_cover KIND PATH: the cover of one kind, from a fixed seed (scripts/media.py).
make_cover()
{
    local media=$here/scripts/media.py
    case $1 in
    bmp24) python3 "$media" bmp "$2" --width 1600 --height 1200 --bits 24 --seed 9 ;;
    bmp8grey) python3 "$media" bmp "$2" --width 1600 --height 1200 --bits 8 --palette grey --seed 9 ;;
    bmp8mapped) python3 "$media" bmp "$2" --width 1600 --height 1200 --bits 8 --palette random --seed 9 ;;
    wav16) python3 "$media" wav "$2" --bytes $((441000 * 4)) --bits 16 --channels 2 --seed 9 ;;
    wav8) python3 "$media" wav "$2" --bytes 441000 --bits 8 --channels 1 --seed 9 ;;
    voc) python3 "$media" voc "$2" --bytes 441000 --tc 233 --seed 9 ;;
    esac >/dev/null
}

# Best wall time in seconds of RUNS runs of the command, each on a fresh copy
# of $cover in $work/m (the copy is not timed); empty when the command fails.
best_s()
{
    local best="" t0 t1
    for _ in $(seq "$runs"); do
        cp "$cover" "$work/m"
        [ -z "${prepare:-}" ] || $prepare
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1 || return 0
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    awk -v t="$best" 'BEGIN { printf "%.3f", t / 1e9 }'
}

# Peak resident memory in MiB of one run on a fresh copy.
peak_mib()
{
    cp "$cover" "$work/m"
    [ -z "${prepare:-}" ] || $prepare
    /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null 2>&1 || { echo "-"; return; }
    awk '{ v = $1 } END { printf "%.1f", v / 1024 }' "$work/rss"
}

ours_capacity() { "$bin" -i "$1" 2>&1 | sed -n 's/^You may hide up to \([0-9]*\) bytes.*/\1/p'; }
other_capacity()
{
    { "$other" info "$1" -p "" 2>/dev/null || true; } | awk '/capacity:/ {
        m = $3 == "KB" ? 1024 : $3 == "MB" ? 1048576 : $3 == "Byte" ? 1 : 0
        printf "%d", $2 * m }'
}

# The cover with the payload already hidden, for timing the extraction.
ours_hidden() { "$bin" -q "$work/m" "$work/payload"; }
other_hidden() { "$other" embed -cf "$work/m" -ef "$work/payload" -p "" -Z -e none -f -q; }

echo "| cover | bytes | payload | floor dd / cat s | ours: capacity | hide s | extract s | peak MiB | other: capacity | hide s | extract s | peak MiB | other / ours: hide, extract |"
echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
for kind in bmp24 bmp8grey bmp8mapped wav16 wav8 voc; do
    cover=$work/cover
    make_cover "$kind" "$cover"
    size=$(stat -c %s "$cover")
    ours_cap=$(ours_capacity "$cover")
    other_cap=""
    [ -z "$other" ] || other_cap=$(other_capacity "$cover")
    small=$ours_cap
    if [ -n "$other_cap" ] && [ "$other_cap" -gt 0 ] && [ "$other_cap" -lt "$small" ]; then small=$other_cap; fi
    head -c $((small / 8)) /dev/urandom >"$work/payload"

    prepare=""
    floor="$(best_s dd if="$work/m" of="$work/m" bs=1M conv=notrunc status=none) / $(best_s sh -c 'cat "$1" >/dev/null' sh "$work/m")"
    o_hide=$(best_s "$bin" -q "$work/m" "$work/payload")
    o_mem=$(peak_mib "$bin" -q "$work/m" "$work/payload")
    prepare=ours_hidden
    o_ext=$(best_s "$bin" -q -x "$work/m" "$work/out")
    [ -z "$o_ext" ] || cmp -s "$work/payload" "$work/out" || o_ext="wrong"
    o_xmem=$(peak_mib "$bin" -q -x "$work/m" "$work/out")
    prepare=""

    t_cap="-" t_hide="-" t_ext="-" t_mem="-"
    if [ -n "$other" ] && [ -n "$other_cap" ] && [ "$other_cap" -gt 0 ]; then
        t_cap=$other_cap
        t_hide=$(best_s "$other" embed -cf "$work/m" -ef "$work/payload" -p "" -Z -e none -f -q)
        t_mem=$(peak_mib "$other" embed -cf "$work/m" -ef "$work/payload" -p "" -Z -e none -f -q)
        if [ -n "$t_hide" ]; then
            prepare=other_hidden
            t_ext=$(best_s "$other" extract -sf "$work/m" -xf "$work/out" -p "" -f -q)
            [ -z "$t_ext" ] || cmp -s "$work/payload" "$work/out" || t_ext="wrong"
            t_xmem=$(peak_mib "$other" extract -sf "$work/m" -xf "$work/out" -p "" -f -q)
            t_mem="$t_mem / $t_xmem"
            prepare=""
        else
            t_hide="failed"
        fi
    fi
    ratio=$(awk -v a="$o_hide" -v b="$t_hide" -v c="$o_ext" -v d="$t_ext" 'BEGIN {
        if (a + 0 > 0 && b + 0 > 0 && c + 0 > 0 && d + 0 > 0) printf "%.0f, %.0f", b / a, d / c; else printf "-" }')
    echo "| $kind | $size | $((small / 8)) | $floor | $ours_cap | ${o_hide:-failed} | ${o_ext:-failed} | $o_mem / $o_xmem | $t_cap | $t_hide | ${t_ext:--} | $t_mem | $ratio |"
done
