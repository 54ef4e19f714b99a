#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs each
# for FUZZ_SECONDS (default 60). New inputs collect in the build directory;
# the committed seeds in fuzz/corpus/<target> are only read. A crash, a leak
# or a broken invariant leaves its input in <build>/artifacts/<target>/ and
# makes the script exit non-zero.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-2}
targets=${FUZZ_TARGETS:-telnet caller_telnet serial_input screen_filter door_files options line_input utf8_to_cp437 rlogin}

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ >/dev/null || exit 1
cmake --build "$build" -j "$jobs" || exit 1

failed=""
for target in $targets; do
    mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
    echo "fuzz_$target: $seconds s"
    if ! "$build/fuzz_$target" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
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
