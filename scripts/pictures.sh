#!/usr/bin/env bash
# Makes the pictures that the README shows, in docs/images/:
#   truecolour.png    a 24-bit sample: the cover, the image after hiding at full
#                     capacity and the difference amplified, side by side
#   colourmapped.png  the same for a colour-mapped 8-bit sample
#   throughput.png    hide and extract throughput against file size, for every
#                     format, beside the I/O floor (rewriting or reading the
#                     same file); the figures are kept in throughput.dat
#
#   scripts/pictures.sh [-b BIN] [-o DIR] [-r RUNS] [SIZE_MIB ...]
#
# BIN defaults to build/default/nimbrook (a Release build gives the fairest
# figures), DIR to docs/images, RUNS (best of, after one warm-up) to 3, the
# sizes to 1 4 16 64. The samples and payloads come from fixed seeds, so the
# comparison pictures come out the same on every run. Needs ImageMagick,
# gnuplot (apt-get install imagemagick gnuplot-nox) and python3. A format that
# the program cannot carry is left out with a note.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=$here/build/default/nimbrook
out=$here/docs/images
runs=3
while getopts "b:o:r:" opt; do
    case $opt in
    b) bin=$OPTARG ;;
    o) out=$OPTARG ;;
    r) runs=$OPTARG ;;
    *) exit 2 ;;
    esac
done
shift $((OPTIND - 1))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 4 16 64)
bin=$(cd "$(dirname "$bin")" && pwd)/$(basename "$bin")
[ -x "$bin" ] || { echo "no nimbrook binary at $bin" >&2; exit 2; }
for tool in convert montage gnuplot python3; do
    command -v $tool >/dev/null || { echo "$tool is needed (apt-get install imagemagick gnuplot-nox python3)" >&2; exit 2; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# $1 bytes of noise from seed $2, as encrypted data would look.
noise()
{
    python3 "$here/scripts/media.py" noise - --bytes "$1" --seed "$2"
}

capacity()
{
    "$bin" -i "$1" 2>&1 | sed -n 's/^You may hide up to \([0-9]*\) bytes.*/\1/p'
}

# ---- side-by-side pictures ----

# compare NAME COVER.bmp FACTOR TITLE: hides a full load in a copy of the cover
# and writes NAME.png with the cover, the result and |difference| x FACTOR.
compare()
{
    local name=$1 cover=$2 factor=$3 title=$4
    local bytes
    bytes=$(capacity "$cover")
    cp "$cover" "$work/$name-hidden.bmp"
    noise "$bytes" 1 >"$work/$name.secret"
    if ! "$bin" -q "$work/$name-hidden.bmp" "$work/$name.secret"; then
        echo "pictures: hiding in the $title sample failed; $name.png not made" >&2
        return
    fi
    "$bin" -q -x "$work/$name-hidden.bmp" "$work/$name.out"
    cmp -s "$work/$name.secret" "$work/$name.out" || { echo "pictures: $title round trip differs" >&2; exit 1; }
    convert "$cover" "$work/$name-cover.png"
    convert "$work/$name-hidden.bmp" "$work/$name-after.png"
    convert "$cover" "$work/$name-hidden.bmp" -compose difference -composite \
        -evaluate multiply "$factor" "$work/$name-diff.png"
    montage -font DejaVu-Sans -pointsize 15 -background white \
        -label "cover" "$work/$name-cover.png" \
        -label "after hiding $bytes bytes" "$work/$name-after.png" \
        -label "difference x $factor" "$work/$name-diff.png" \
        -tile 3x1 -geometry +6+6 -title "$title" "$out/$name.png"
    echo "pictures: $out/$name.png ($bytes bytes hidden)"
}

# A cloudy photo-like 24-bit picture, and a cartoon quantised to 256 colours.
convert -seed 7 -size 360x240 plasma:fractal -blur 0x1.5 -type TrueColor BMP3:"$work/photo.bmp"
convert logo: -resize 360x270 -dither None -colors 256 -type Palette -compress None \
    BMP3:"$work/cartoon.bmp"
compare truecolour "$work/photo.bmp" 64 "24-bit true colour"
compare colourmapped "$work/cartoon.bmp" 16 "8-bit colour-mapped"

# ---- throughput ----

# make_media FORMAT FILE MIB: a noise carrier of about MIB MiB (scripts/media.py),
# its first MiB from a fixed seed repeated.
make_media()
{
    local media=$here/scripts/media.py n=$(($3 << 20))
    case $1 in
    wav16) python3 "$media" wav "$2" --mib "$3" --bits 16 --channels 2 --seed 5 --repeat ;;
    wav8) python3 "$media" wav "$2" --mib "$3" --bits 8 --channels 1 --seed 5 --repeat ;;
    voc) python3 "$media" voc "$2" --mib "$3" --block-max $(((1 << 24) - 16)) --seed 5 --repeat ;;
    bmp24) python3 "$media" bmp "$2" --width 2048 --height $((n / 6144 > 0 ? n / 6144 : 1)) --bits 24 --seed 5 --repeat ;;
    bmp8grey | bmp8mapped)
        local palette=grey
        [ "$1" = bmp8grey ] || palette=ramp
        python3 "$media" bmp "$2" --width 2048 --height $((n / 2048 > 0 ? n / 2048 : 1)) --bits 8 \
            --palette $palette --seed 5 --repeat
        ;;
    esac >/dev/null
}

# Best wall time of RUNS runs of the command, in nanoseconds, after a warm-up.
best_ns()
{
    "$@" >/dev/null 2>&1 || return 1
    local best="" t0 t1
    for _ in $(seq "$runs"); do
        t0=$(date +%s%N)
        "$@" >/dev/null 2>&1
        t1=$(date +%s%N)
        if [ -z "$best" ] || [ $((t1 - t0)) -lt "$best" ]; then best=$((t1 - t0)); fi
    done
    echo "$best"
}

formats=(wav16 wav8 voc bmp24 bmp8grey bmp8mapped)
data=$out/throughput.dat
{
    echo "# MiB of media file per second, against its size; best of $runs runs after a warm-up."
    echo "# One block per format: size_mib hide extract floor_rewrite floor_read"
} >"$data"
plotted=()
for f in "${formats[@]}"; do
    rows=""
    for s in "${sizes[@]}"; do
        media=$work/media
        make_media "$f" "$media" "$s"
        bytes=$(stat -c %s "$media")
        cap=$(capacity "$media")
        noise "$cap" 2 >"$work/payload"
        hide=$(best_ns "$bin" -q "$media" "$work/payload") || { rows=""; break; }
        extract=$(best_ns "$bin" -q -x "$media") || { rows=""; break; }
        rewrite=$(best_ns dd if="$media" of="$media" bs=1M conv=notrunc status=none)
        read=$(best_ns cat "$media")
        rows+=$(awk -v s="$s" -v b="$bytes" -v h="$hide" -v x="$extract" -v w="$rewrite" -v r="$read" \
            'BEGIN { m = b / 1048576 * 1e9; printf "%d %.1f %.1f %.1f %.1f", s, m / h, m / x, m / w, m / r }')$'\n'
        rm -f "$media" "$work/payload"
    done
    if [ -z "$rows" ]; then
        echo "pictures: the program does not carry $f; left out of the plot" >&2
        continue
    fi
    printf '# %s\n%s\n\n' "$f" "$rows" >>"$data"
    plotted+=("$f")
done
echo "pictures: $data"

# One line per format that was measured, then the floor (the same for all).
hide_plot="" extract_plot=""
for i in "${!plotted[@]}"; do
    hide_plot+="\"$data\" index $i using 1:2 title \"${plotted[$i]}\" lw 2, "
    extract_plot+="\"$data\" index $i using 1:3 title \"${plotted[$i]}\" lw 2, "
done
gnuplot <<EOF
set terminal pngcairo size 1100,460 font "DejaVu Sans,10"
set output "$out/throughput.png"
set multiplot layout 1,2 title "Whole process, MiB of media file per second (best of $runs)"
set logscale xy
set xlabel "media file size (MiB)"
set ylabel "MiB/s"
set grid
set key left top Left reverse font ",9" maxrows 4
set yrange [10:40000]
set style data linespoints
set title "hiding a full load, beside rewriting the file in place"
plot $hide_plot "$data" index 0 using 1:4 title "I/O floor (dd conv=notrunc)" lw 2 dt 2 lc rgb "black"
set title "extracting to /dev/null, beside reading the file"
plot $extract_plot "$data" index 0 using 1:5 title "I/O floor (cat)" lw 2 dt 2 lc rgb "black"
unset multiplot
EOF
echo "pictures: $out/throughput.png"
