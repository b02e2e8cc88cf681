#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz), replays the seed corpora and the
# regression files of tests/crashers/, then fuzzes every target for a while.
#   fuzz/run.sh [seconds per target]      (default 60; 0 only replays)
# NIMBROOK_FUZZ_DIR chooses the build directory (default build/fuzz),
# NIMBROOK_JOBS the parallel build jobs (default: all cores).
# Skips with a message, status 0, where clang++ or its fuzzer runtime is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
mapfile -t targets < <(grep "^[a-z]" fuzz/targets.txt) # the one list of targets
limits=(-max_len=65536 -timeout=5 -rss_limit_mb=512 -malloc_limit_mb=64)

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ not found - fuzzing skipped"
    exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' \
    >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "fuzz: clang++ cannot link libFuzzer (libclang-rt-14-dev missing?) - fuzzing skipped"
    exit 0
fi

dir=${NIMBROOK_FUZZ_DIR:-build/fuzz}
cmake --preset fuzz -B "$dir" >/dev/null
cmake --build "$dir" -j "${NIMBROOK_JOBS:-$(nproc)}" >/dev/null
bin=$dir/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Regression files: every one named in tests/crashers/expected.txt that is not
# marked xfail (a fault still open in code owned elsewhere) must run clean.
replay=()
while read -r file target status note; do
    case "$file" in '#'* | '') continue ;; esac
    [ "${note%% *}" = xfail ] && continue
    replay+=("$target:tests/crashers/$file")
done <tests/crashers/expected.txt
for entry in ${replay[@]+"${replay[@]}"}; do
    "$bin/fuzz_${entry%%:*}" "${limits[@]}" "${entry#*:}" >/dev/null 2>"$probe/replay.log" || {
        cat "$probe/replay.log"
        echo "fuzz: regression file ${entry#*:} fails"
        exit 1
    }
done
echo "fuzz: ${#replay[@]} regression files replayed"

for t in "${targets[@]}"; do
    "$bin/fuzz_$t" "${limits[@]}" -runs=0 "fuzz/corpus/$t" 2>"$probe/$t.log" || {
        tail -n 40 "$probe/$t.log"
        echo "fuzz: corpus of $t fails"
        exit 1
    }
done
echo "fuzz: corpora replayed"
[ "$seconds" = 0 ] && exit 0

# Fuzz the targets side by side; new inputs go to a scratch corpus in the build
# tree, findings into $dir/findings/<target>/.
pids=()
for t in "${targets[@]}"; do
    work=$dir/work/$t
    found=$dir/findings/$t
    mkdir -p "$work" "$found"
    dict=()
    [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
    "$bin/fuzz_$t" "${limits[@]}" ${dict[@]+"${dict[@]}"} -max_total_time="$seconds" \
        -print_final_stats=1 -artifact_prefix="$found/" "$work" "fuzz/corpus/$t" \
        >"$probe/$t.log" 2>&1 &
    pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
    t=${targets[$i]}
    if wait "${pids[$i]}"; then
        echo "fuzz: $t $(grep -E '^stat::number_of_executed_units' "$probe/$t.log" | awk '{print $2}') runs," \
            "$(grep -oE 'cov: [0-9]+' "$probe/$t.log" | tail -n 1), no findings"
    else
        tail -n 60 "$probe/$t.log"
        echo "fuzz: $t found a fault; the input is in $dir/findings/$t/"
        failed=1
    fi
done
exit $failed
