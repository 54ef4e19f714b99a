#!/bin/sh
# Builds the libFuzzer targets (the "fuzz" preset: clang, ASan, UBSan, in
# build-fuzz) and runs each over its committed corpus and then on fresh
# inputs for FUZZ_SECONDS (default 60). New inputs collect in
# build-fuzz/corpus/<target>; the committed seeds in fuzz/corpus/<target> are
# only read. A crash, a leak or a broken invariant leaves its input in
# build-fuzz/artifacts/<target>/ and makes the script exit non-zero: add that
# input to fuzz/corpus/<target> with the fix, and every test build replays it.
# FUZZ_TARGETS="telnet rlogin" picks targets; all by default.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-fuzz
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
all=$(cd "$root/fuzz" && ls ./*.cpp | sed 's|^\./||; s|\.cpp$||' | grep -vx replay_main)
targets=${FUZZ_TARGETS:-$all}

cd "$root" || exit 1
cmake --preset fuzz >/dev/null || exit 1
cmake --build --preset fuzz -j "$jobs" || exit 1

failed=""
for target in $targets; do
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    echo "fuzz_$target: its corpus, then $seconds s"
    if ! "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$target/" \
        "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$build/$target.log" 2>&1; then
        failed="$failed $target"
        tail -n 40 "$build/$target.log"
    fi
    grep -E '^(Done|stat::number_of_executed_units)' "$build/$target.log"
done
if [ -n "$failed" ]; then
    echo "fuzzing failed:$failed (inputs in $build/artifacts)"
    exit 1
fi
echo "fuzzing found nothing"
