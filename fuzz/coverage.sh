#!/usr/bin/env bash
# Source coverage of src/ reached by the fuzz corpora: builds the fuzz targets
# with clang's coverage mapping, replays each target's corpus directories and
# prints line and branch coverage per target and for all targets together.
#   fuzz/coverage.sh [corpus root]
# The corpus root holds one directory per target (default: fuzz/corpus, plus
# the scratch corpora of build/fuzz/work when fuzz/run.sh has made them).
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t targets < <(grep "^[a-z]" fuzz/targets.txt) # the one list of targets
extra=${1:-build/fuzz/work}
dir=${NIMBROOK_COVERAGE_DIR:-build/fuzz-coverage}

cmake --preset fuzz -B "$dir" -DCMAKE_CXX_FLAGS="-fprofile-instr-generate -fcoverage-mapping" \
    -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build "$dir" -j "${NIMBROOK_JOBS:-$(nproc)}" >/dev/null
rm -rf "$dir/profiles"
mkdir -p "$dir/profiles"
objects=()
for t in "${targets[@]}"; do
    corpora=("fuzz/corpus/$t")
    [ -d "$extra/$t" ] && corpora+=("$extra/$t")
    LLVM_PROFILE_FILE="$dir/profiles/$t.profraw" ASAN_OPTIONS=detect_leaks=0 \
        "$dir/fuzz/fuzz_$t" -runs=0 -max_len=65536 -timeout=5 -rss_limit_mb=2048 "${corpora[@]}" \
        >/dev/null 2>&1
    llvm-profdata merge -sparse "$dir/profiles/$t.profraw" -o "$dir/profiles/$t.profdata"
    echo "== $t"
    llvm-cov report "$dir/fuzz/fuzz_$t" -instr-profile="$dir/profiles/$t.profdata" src/ | tail -n 1
    objects+=(-object "$dir/fuzz/fuzz_$t")
done
llvm-profdata merge -sparse "$dir"/profiles/*.profdata -o "$dir/profiles/all.profdata"
echo "== all targets, per file"
llvm-cov report "${objects[@]:1}" -instr-profile="$dir/profiles/all.profdata" src/
