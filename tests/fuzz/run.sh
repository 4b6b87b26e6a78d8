#!/usr/bin/env bash
# Builds every fuzz target with clang as a libFuzzer binary (with
# AddressSanitizer and UBSan) in out/fuzz and runs each for SECONDS seconds
# (default 60), JOBS targets at a time (default 4).
#
#   tests/fuzz/run.sh [SECONDS] [TARGET...]
#
# Each target starts from its seed corpus, tests/fuzz/corpus/<target>/, and
# keeps what it learns in out/fuzz/corpus/<target>/ (not in the tree: the
# seed corpora stay small).  An input that crashes a target, leaks, or runs
# out of time or memory is copied into the seed corpus, so that the suite
# replays it from then on; the script then exits 1.  The closing table gives
# each target's executions and covered edges.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=$root/out/fuzz
seconds=${1:-60}
shift $(($# > 0 ? 1 : 0))
jobs=${JOBS:-4}

# every target: a source with a seed corpus
all=
for dir in "$here"/corpus/*/; do
    t=$(basename "$dir")
    [ -f "$here/$t.cc" ] && all="$all $t"
done
targets=${*:-$all}

case $seconds in
'' | *[!0-9]*)
    echo "usage: $0 [SECONDS] [TARGET...]" >&2
    exit 2
    ;;
esac

# clang with its libFuzzer runtime, and what the build needs
sh "$root/tools/deps.sh" clang libclang-rt-14-dev cmake ninja-build \
    pkg-config libssl-dev libpcre2-dev zlib1g-dev libluajit2-5.1-dev || exit 1

CC=clang CXX=clang++ cmake -S "$root" -B "$out" -G Ninja \
    -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DTARVO_FUZZ=ON -DTARVO_TESTS=OFF \
    >"$out.configure.log" 2>&1 || {
    cat "$out.configure.log" >&2
    exit 1
}
cmake --build "$out" -j4 --target fuzz_all || exit 1

# the longest input each target is worth trying
max_len() {
    case $1 in
    plan) echo 17000 ;;
    conf_parse | conf_load) echo 9000 ;;
    *) echo 4096 ;;
    esac
}

run_one() {
    t=$1
    mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
    rm -f "$out/artifacts/$t"/*
    "$out/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 \
        -rss_limit_mb=2048 -max_len="$(max_len "$t")" -print_final_stats=1 \
        -close_fd_mask=1 -artifact_prefix="$out/artifacts/$t/" \
        "$out/corpus/$t" "$here/corpus/$t" >"$out/$t.log" 2>&1
    echo "$t: exit $?"
}

mkdir -p "$out"
for t in $targets; do
    [ -d "$here/corpus/$t" ] || {
        echo "no target $t" >&2
        exit 2
    }
done

running=0
for t in $targets; do
    run_one "$t" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait

status=0
printf '%-16s %14s %8s %8s  %s\n' target executions edges features result
for t in $targets; do
    log=$out/$t.log
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
    found=$(ls "$out/artifacts/$t" 2>/dev/null)
    result=ok
    if [ -n "$found" ]; then
        result="FAULT (see $log)"
        for f in $found; do
            cp "$out/artifacts/$t/$f" "$here/corpus/$t/$f"
            result="$result, kept corpus/$t/$f"
        done
        status=1
    elif ! grep -q '^Done [0-9]* runs' "$log"; then
        result="did not finish (see $log)"
        status=1
    fi
    printf '%-16s %14s %8s %8s  %s\n' "$t" "${execs:-?}" "${cov:-?}" \
        "${ft:-?}" "$result"
done
exit $status
