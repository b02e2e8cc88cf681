#!/usr/bin/env bash
# AFL++ on the real program with file arguments: builds nimbrook with
# afl-clang-fast++ under AddressSanitizer and UndefinedBehaviorSanitizer, then
# fuzzes one format per instance, all in parallel, hiding a small payload into
# the input file (-q @@ payload) or extracting from it (-x -q @@ /dev/null).
#   fuzz/afl.sh [minutes] [instance ...]     (default 20; 0 only summarises
#                                             the last results; instances below)
# Instances: wav-hide voc-hide bmp-hide wav-extract voc-extract bmp-extract.
# Seeds are the media files of fuzz/corpus/<format>/ (the fuzz-input wrapping
# removed). Results go to build/afl/out/<instance>/; a summary is printed.
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-20}
shift || true
instances=("$@")
[ ${#instances[@]} -eq 0 ] && instances=(wav-hide voc-hide bmp-hide wav-extract voc-extract bmp-extract)

if ! command -v afl-fuzz >/dev/null 2>&1 || ! command -v afl-clang-fast++ >/dev/null 2>&1; then
    echo "afl: AFL++ not installed (Debian package afl++) - skipped"
    exit 0
fi

dir=${NIMBROOK_AFL_DIR:-build/afl}
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER=afl-clang-fast++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNIMBROOK_TESTS=OFF \
    -DCMAKE_CXX_FLAGS="-fno-sanitize-recover=all -UNDEBUG" >/dev/null
AFL_USE_ASAN=1 AFL_USE_UBSAN=1 cmake --build "$dir" -j "${NIMBROOK_JOBS:-$(nproc)}" --target nimbrook >/dev/null
bin=$(realpath "$dir/nimbrook")

# Seeds: the media file of each fuzz input (byte 1 is the payload length at the end).
for format in wav voc bmp; do
    python3 - "fuzz/corpus/$format" "$dir/seeds/$format" <<'EOF'
import os, sys
src, dst = sys.argv[1], sys.argv[2]
os.makedirs(dst, exist_ok=True)
for name in os.listdir(src):
    data = open(os.path.join(src, name), "rb").read()
    if len(data) < 3:
        continue
    media = data[2:len(data) - data[1]] if data[1] <= len(data) - 2 else data[2:]
    if media:
        open(os.path.join(dst, name), "wb").write(media)
EOF
done
printf 'abc' >"$dir/payload"
payload=$(realpath "$dir/payload")

export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1
pids=()
[ "$minutes" = 0 ] && instances_to_run=() || instances_to_run=("${instances[@]}")
for instance in ${instances_to_run[@]+"${instances_to_run[@]}"}; do
    format=${instance%-*}
    mode=${instance#*-}
    out=$dir/out/$instance
    rm -rf "$out"
    mkdir -p "$dir/out"
    if [ "$mode" = hide ]; then
        target=("$bin" -q @@ "$payload")
    else
        target=("$bin" -x -q @@ /dev/null)
    fi
    afl-fuzz -i "$dir/seeds/$format" -o "$out" -x "fuzz/$format.dict" -m none -t 5000 \
        -V $((minutes * 60)) -- "${target[@]}" >"$dir/$instance.log" 2>&1 &
    pids+=($!)
done
for pid in ${pids[@]+"${pids[@]}"}; do wait "$pid" || true; done

# AFL++ counts exit status 23 of a sanitizer build as a crash (its LeakSanitizer
# convention), and 23 is also the program's own status for a compressed bitmap:
# each saved crash is replayed, and only a signal or a sanitizer report counts.
real_crashes() {
    local n=0 file status
    for file in "$1"/id:*; do
        [ -e "$file" ] || continue
        cp "$file" "$dir/replay"
        status=0
        if [ "$2" = hide ]; then
            "$bin" -q "$dir/replay" "$payload" 2>"$dir/replay.err" || status=$?
        else
            "$bin" -x -q "$dir/replay" /dev/null 2>"$dir/replay.err" || status=$?
        fi
        if [ "$status" -ge 128 ] || grep -q Sanitizer "$dir/replay.err"; then
            echo "afl: crash $file (status $status)" >&2
            n=$((n + 1))
        fi
    done
    echo $n
}

found=0
for instance in "${instances[@]}"; do
    stats=$dir/out/$instance/default/fuzzer_stats
    [ -f "$stats" ] || { echo "afl: $instance did not start, see $dir/$instance.log"; found=1; continue; }
    get() { awk -F' *: *' -v k="$1" '$1 == k {print $2}' "$stats"; }
    crashes=$(real_crashes "$dir/out/$instance/default/crashes" "${instance#*-}")
    echo "afl: $instance: $(get execs_done) runs, $(get corpus_count) paths, edges $(get edges_found)/$(get total_edges)," \
        "bitmap $(get bitmap_cvg), crashes $crashes (of $(get saved_crashes) saved), hangs $(get saved_hangs)"
    [ "$crashes" = 0 ] && [ "$(get saved_hangs)" = 0 ] || found=1
done
exit $found
