#!/usr/bin/env bash
# Whole-process timing of hiding and extracting on large media files kept in
# the page cache, against the I/O floor of the same file: rewriting it in place
# (dd conv=notrunc) for hiding, reading it (cat) for extracting. Prints time per
# sample, the ratio to the floor and the peak resident memory of each run.
#
#   bench/whole_process.sh [-b BIN] [-r RUNS] [-d DIR] [-m] [-p] [SIZE_MIB ...]
#
# With -m every hide is timed a second time with the switch -m (matching), the
# two taking turns, and the table gains its time per sample and its ratio to the
# hide without -m; the payload of the matched hide is extracted and compared too.
# With -p every hide and extraction is measured a second time with -p (rows
# marked "+p"; the payload is then the largest whose sealed form fits), with
# the passphrase from NIMBROOK_PASSPHRASE ("bench" when unset), and the key
# derivation's own cost is measured on a tiny file.
#
# SIZE_MIB are the sizes of the 16-bit stereo WAV (default 128 256 512); the
# other media are a 24-bit, an 8-bit grey and an 8-bit colour-mapped bitmap of
# 4000 x 3000 pixels and a 64 MiB VOC. FORMATS="wav bmp24 bmp8 bmp8mapped voc png"
# picks among them.
#
# png is a 4000 x 3000 RGB photograph (a wallpaper of a Debian package scaled
# by ImageMagick, else a smooth synthetic picture with grain from Pillow). Its
# rows compare against ImageMagick instead of the I/O floor: the hide, taking
# turns with `convert in.png out.png` on the same file, the extraction with
# `convert in.png ppm:/dev/null`, and the written file's size with what
# convert writes for the same pixels. It needs the real ImageMagick. BIN defaults to
# build/bench/nimbrook. Each time is the best of RUNS runs (default 5) after one
# warm-up run. The files go to DIR (default /tmp/nimbrook-bench) and are removed
# at the end unless KEEP=1.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/bench/nimbrook
runs=5
dir=/tmp/nimbrook-bench
match=0
sealed=0
while getopts "b:r:d:mp" opt; do
    case $opt in
    b) bin=$OPTARG ;;
    r) runs=$OPTARG ;;
    d) dir=$OPTARG ;;
    m) match=1 ;;
    p) sealed=1 ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(128 256 512)
[ -x "$bin" ] || { echo "no nimbrook binary at $bin (cmake --preset bench && cmake --build --preset bench)" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "GNU time is needed for the memory figures (apt-get install time)" >&2; exit 2; }

mkdir -p "$dir"
[ "${KEEP:-0}" = 1 ] || trap 'rm -rf "$dir"' EXIT

# ---- media makers (scripts/media.py): each writes $1 and prints its sample count ----

media=$here/scripts/media.py
# 16-bit stereo PCM WAV with $2 MiB of noise samples.
make_wav16() { python3 "$media" wav "$1" --mib "$2" --bits 16 --channels 2; }
# 24-bit bitmap of $2 x $3 pixels (Windows 3 header, bottom-up rows of noise).
make_bmp24() { python3 "$media" bmp "$1" --width "$2" --height "$3" --bits 24; }
# 8-bit bitmap with the identity grey ramp, $2 x $3 pixels.
make_bmp8() { python3 "$media" bmp "$1" --width "$2" --height "$3" --bits 8 --palette grey; }
# 8-bit colour-mapped bitmap of $2 x $3 pixels: 256 distinct colours, no grey
# ramp, pixels of noise over all entries.
make_bmp8mapped() { python3 "$media" bmp "$1" --width "$2" --height "$3" --bits 8 --palette ramp; }
# VOC with $2 MiB of 8-bit samples: a sound block and continuation blocks.
make_voc() { python3 "$media" voc "$1" --mib "$2"; }

# ---- measuring ----

# Best wall time of $runs runs of the command, in seconds, after one warm-up.
best_time()
{
    "$@" >/dev/null 2>&1
    local best="" t
    for _ in $(seq "$runs"); do
        local t0 t1
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        t=$((t1 - t0))
        if [ -z "$best" ] || [ "$t" -lt "$best" ]; then best=$t; fi
    done
    echo "$best"
}

# Best wall times of $runs runs each of two commands, separated by "--", run
# in turns (one of each, then again) so that a busy machine slows both alike;
# prints the two times in nanoseconds.
best_pair()
{
    local a=() b=()
    while [ "$1" != -- ]; do a+=("$1"); shift; done
    shift
    b=("$@")
    "${a[@]}" >/dev/null 2>&1
    "${b[@]}" >/dev/null 2>&1
    local best_a="" best_b="" t0 t1 t
    for _ in $(seq "$runs"); do
        t0=$(date +%s%N); "${a[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
        t=$((t1 - t0)); if [ -z "$best_a" ] || [ "$t" -lt "$best_a" ]; then best_a=$t; fi
        t0=$(date +%s%N); "${b[@]}" >/dev/null 2>&1; t1=$(date +%s%N)
        t=$((t1 - t0)); if [ -z "$best_b" ] || [ "$t" -lt "$best_b" ]; then best_b=$t; fi
    done
    echo "$best_a $best_b"
}

# Peak resident set of one run, in KiB.
peak_kib()
{
    /usr/bin/time -f %M -o "$dir/rss" "$@" >/dev/null 2>&1 || true
    tail -n 1 "$dir/rss"
}

# The capacity the info mode reports.
capacity_of()
{
    "$bin" -i "$1" 2>&1 >/dev/null | sed -n 's/^You may hide up to \([0-9]*\) bytes.*/\1/p'
}

# The largest payload whose sealed form (40 bytes, and 17 per started 64 KiB
# chunk and one more) takes at most $1 bytes.
sealed_room()
{
    local n=$(($1 - 57))
    while [ "$n" -gt 0 ] && [ $((n + 40 + 17 * (n / 65536 + 1))) -gt "$1" ]; do n=$((n - 1)); done
    echo "$n"
}

export NIMBROOK_PASSPHRASE=${NIMBROOK_PASSPHRASE:-bench}
rows=()
# Measures one media file: floors, hide and extract at 10 % and 100 % of
# capacity, with -p as well when asked.
measure()
{
    local label=$1 file=$2 samples=$3
    local cap
    cap=$(capacity_of "$file")
    [ -n "$cap" ] || { echo "no capacity for $file" >&2; exit 1; }
    local write_floor read_floor
    write_floor=$(best_time dd if="$file" of="$file" conv=notrunc bs=1M status=none)
    read_floor=$(best_time sh -c 'cat "$1" >/dev/null' sh "$file")
    local modes=("")
    [ "$sealed" = 0 ] || modes+=(-p)
    for pct in 10 100; do
        for p in "${modes[@]}"; do
            local len=$((cap * pct / 100)) payload=$dir/payload.$pct name=$label
            if [ -n "$p" ]; then
                len=$(sealed_room "$len")
                name="$label +p"
            fi
            head -c "$len" /dev/urandom >"$payload"
            local hide extract rss_h rss_x hide_m=""
            if [ "$match" = 1 ]; then
                read -r hide hide_m < <(best_pair "$bin" -q $p "$file" "$payload" -- \
                    "$bin" -q -m $p "$file" "$payload")
            else
                hide=$(best_time "$bin" -q $p "$file" "$payload")
            fi
            extract=$(best_time "$bin" -q -x $p "$file" /dev/null)
            rss_h=$(peak_kib "$bin" -q $p "$file" "$payload")
            rss_x=$(peak_kib "$bin" -q -x $p "$file" "$dir/out")
            cmp -s "$payload" "$dir/out" || { echo "extracted payload differs ($name, $pct %)" >&2; exit 1; }
            local matched=""
            if [ "$match" = 1 ]; then
                "$bin" -q -m $p "$file" "$payload"
                "$bin" -q -x $p "$file" "$dir/out" 2>/dev/null
                cmp -s "$payload" "$dir/out" || { echo "extracted payload differs after -m ($name, $pct %)" >&2; exit 1; }
                matched=$(awk -v s="$samples" -v h="$hide" -v m="$hide_m" \
                    'BEGIN { printf " %8.3f %6.3f", m / s, m / h }')
            fi
            rows+=("$(awk -v l="$name" -v p="$pct" -v s="$samples" -v h="$hide" -v x="$extract" \
                -v w="$write_floor" -v r="$read_floor" -v mh="$rss_h" -v mx="$rss_x" 'BEGIN {
                printf "%-27s %4d%% %11d %8.3f %6.2f %8.3f %6.2f %8.3f %8.3f %7.2f %7.2f",
                    l, p, s, h / s, h / w, x / s, x / r, w / s, r / s, mh / 1024, mx / 1024 }')$matched")
            rm -f "$dir/out"
        done
    done
}

# A PNG photograph: hide and extract at 10 % and 100 % of capacity, each timed in
# turns with ImageMagick's re-encode and decode of the same file.
png_rows=()
measure_png()
{
    local file=$1 cap
    cap=$(capacity_of "$file")
    [ -n "$cap" ] || { echo "no capacity for $file" >&2; exit 1; }
    for pct in 10 100; do
        local len=$((cap * pct / 100)) payload=$dir/payload.$pct
        head -c "$len" /dev/urandom >"$payload"
        local hide conv extract decode rss_h rss_x ours theirs
        read -r hide conv < <(best_pair "$bin" -q "$file" "$payload" -- \
            /usr/bin/convert "$file" "$dir/convert.png")
        read -r extract decode < <(best_pair "$bin" -q -x "$file" /dev/null -- \
            /usr/bin/convert "$file" ppm:/dev/null)
        rss_h=$(peak_kib "$bin" -q "$file" "$payload")
        rss_x=$(peak_kib "$bin" -q -x "$file" "$dir/out")
        cmp -s "$payload" "$dir/out" || { echo "extracted payload differs (png, $pct %)" >&2; exit 1; }
        /usr/bin/convert "$file" "$dir/convert.png"
        ours=$(stat -c %s "$file")
        theirs=$(stat -c %s "$dir/convert.png")
        png_rows+=("$(awk -v p="$pct" -v h="$hide" -v c="$conv" -v x="$extract" -v d="$decode" \
            -v o="$ours" -v t="$theirs" -v mh="$rss_h" -v mx="$rss_x" 'BEGIN {
            printf "png RGB 4000x3000 %4d%% %8.3f %8.3f %6.3f %8.3f %8.3f %6.3f %10d %10d %6.3f %7.2f %7.2f",
                p, h / 1e9, c / 1e9, h / c, x / 1e9, d / 1e9, x / d, o, t, o / t, mh / 1024, mx / 1024 }')")
        rm -f "$dir/out" "$dir/convert.png"
    done
}

# The key derivation alone: extraction from a tiny file with and without -p.
if [ "$sealed" = 1 ]; then
    tiny=$dir/tiny.wav
    make_wav16 "$tiny" 1 >/dev/null
    head -c 1000 /dev/urandom >"$dir/tiny.in"
    "$bin" -q -p "$tiny" "$dir/tiny.in"
    with_p=$(best_time "$bin" -q -x -p "$tiny" /dev/null)
    without=$(best_time "$bin" -q -x "$tiny" /dev/null)
    rss_p=$(peak_kib "$bin" -q -x -p "$tiny" /dev/null)
    awk -v a="$with_p" -v b="$without" -v m="$rss_p" 'BEGIN {
        printf "key derivation: %.1f ms (extraction from a 1 MiB WAV: %.1f ms with -p, %.1f ms without); peak %.1f MiB\n",
            (a - b) / 1e6, a / 1e6, b / 1e6, m / 1024 }'
    rm -f "$tiny" "$dir/tiny.in"
fi

# FORMATS picks the media (default: all of them).
formats=${FORMATS:-wav bmp24 bmp8 bmp8mapped voc png}
for fmt in $formats; do
    case $fmt in
    wav)
        for mib in "${sizes[@]}"; do
            f=$dir/wav16-$mib.wav
            n=$(make_wav16 "$f" "$mib")
            measure "wav 16-bit st ${mib}M" "$f" "$n"
            rm -f "$f"
        done
        ;;
    bmp24)
        f=$dir/rgb.bmp
        n=$(make_bmp24 "$f" 4000 3000)
        measure "bmp 24-bit 4000x3000" "$f" "$n"
        rm -f "$f"
        ;;
    bmp8)
        f=$dir/grey.bmp
        n=$(make_bmp8 "$f" 4000 3000)
        measure "bmp 8-bit grey 4000x3000" "$f" "$n"
        rm -f "$f"
        ;;
    bmp8mapped)
        f=$dir/mapped.bmp
        n=$(make_bmp8mapped "$f" 4000 3000)
        measure "bmp 8-bit cmap 4000x3000" "$f" "$n"
        rm -f "$f"
        ;;
    voc)
        f=$dir/sound.voc
        n=$(make_voc "$f" 64)
        measure "voc 8-bit 64M" "$f" "$n"
        rm -f "$f"
        ;;
    png)
        f=$dir/photo.png
        photo=/usr/share/backgrounds/Dragonfly_by_Bolly.jpg
        [ -x /usr/bin/convert ] || { echo "png needs ImageMagick's /usr/bin/convert" >&2; exit 2; }
        if [ -f "$photo" ]; then
            /usr/bin/convert "$photo" -resize '4000x3000!' -depth 8 -strip PNG24:"$f"
        else
            /usr/bin/python3 -c '
import sys, random
from PIL import Image, ImageFilter
random.seed(1)
small = Image.new("RGB", (40, 30))
small.putdata([tuple(random.randrange(256) for _ in range(3)) for _ in range(1200)])
big = small.resize((4000, 3000), Image.BICUBIC).filter(ImageFilter.GaussianBlur(8))
grain = Image.effect_noise((4000, 3000), 6).convert("RGB")
Image.blend(big, grain, 0.08).save(sys.argv[1])' "$f"
        fi
        measure_png "$f"
        rm -f "$f"
        ;;
    *) echo "unknown format $fmt" >&2; exit 2 ;;
    esac
done

if [ ${#png_rows[@]} -gt 0 ]; then
    printf '\n%-17s %5s %8s %8s %6s %8s %8s %6s %10s %10s %6s %7s %7s\n' media payload "hide s" \
        "conv s" "h/conv" "extr s" "ppm s" "x/ppm" "bytes" "conv B" "size" "hideMiB" "extrMiB"
    printf '%s\n' "${png_rows[@]}"
    echo
    echo "s: best wall time of $runs, each taken in turns with ImageMagick's on the same file:"
    echo "conv: convert in.png out.png; ppm: convert in.png ppm:/dev/null; size: bytes of the"
    echo "written file over what convert writes for its pixels."
    [ "$formats" = png ] && exit 0
fi

printf '\n%-27s %5s %11s %8s %6s %8s %6s %8s %8s %7s %7s' media payload samples \
    "hide ns" "x fl" "extr ns" "x fl" "dd ns" "cat ns" "hideMiB" "extrMiB"
if [ "$match" = 1 ]; then printf ' %8s %6s' "-m ns" "-m/h"; fi
printf '\n'
printf '%s\n' "${rows[@]}"
echo
echo "ns: wall time per sample, best of $runs; x fl: ratio to the floor (dd in place for"
echo "hiding, cat for extracting); MiB: peak resident memory; extraction writes to /dev/null"
echo "(timed) and to a file in $dir (memory, and compared with the payload)."
if [ "$match" = 1 ]; then
    echo "-m ns: hide with -m, best of $runs taken in turns with the hide without it;"
    echo "-m/h: its ratio to the hide without -m."
fi
