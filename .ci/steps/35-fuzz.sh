#!/usr/bin/env bash
# Fuzzes the library's parsers with libFuzzer: builds every tests/fuzz/<name>/fuzz_<name>.cpp
# with clang 14 (-DCORVANE_FUZZ=ON, Qt 5), instrumented for coverage, AddressSanitizer (leak
# checking on) and UndefinedBehaviorSanitizer, and runs each for CORVANE_FUZZ_SECONDS (default
# 60) on a copy of its corpus/ (the tree stays as it is), with <name>.dict when there is one.
# Any crash, leak, slow input (over 10 s), broken invariant or sanitizer report fails the step;
# the input that caused it is printed in hex and kept in the run's directory.
# Build directory: CORVANE_FUZZ_BUILD_DIR (default: build-fuzz); runs in its fuzz-runs/.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${CORVANE_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${CORVANE_FUZZ_SECONDS:-60}"

# libFuzzer and the sanitizer runtimes are in libclang-rt-14-dev, which clang-14 only recommends.
CORVANE_QT_MAJORS=5 "$root/scripts/ensure-deps" clang-14 libclang-rt-14-dev
clang++-14 --version | head -n1

mapfile -t names < <(cd "$root/tests/fuzz" && for source in */fuzz_*.cpp; do
    [ "$source" = "${source%%/*}/fuzz_${source%%/*}.cpp" ] && echo "${source%%/*}"
done | sort)
[ ${#names[@]} -gt 0 ] || { echo "35-fuzz: no tests/fuzz/<name>/fuzz_<name>.cpp found" >&2; exit 1; }

echo "-- configuring $build (clang 14, Qt 5, CORVANE_FUZZ=ON)"
mkdir -p "$build"
CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DCORVANE_QT_MAJOR=5 -DCORVANE_FUZZ=ON \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF -DCORVANE_WERROR=ON >"$build/fuzz-configure.log" 2>&1 \
    || { cat "$build/fuzz-configure.log"; exit 1; }
grep -q '^CMAKE_CXX_COMPILER:.*clang' "$build/CMakeCache.txt" \
    || { echo "35-fuzz: $build was configured with another compiler: remove it" >&2; exit 1; }
echo "-- building ${names[*]/#/fuzz_}"
cmake --build "$build" -j "$(nproc)" --target corvane_fuzz >"$build/fuzz-build.log" 2>&1 \
    || { tail -n 60 "$build/fuzz-build.log"; exit 1; }

# A report must stop the run, and libFuzzer then keeps the input.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
summary=()
for name in "${names[@]}"; do
    fuzzer="$build/tests/fuzz/fuzz_$name"
    run="$build/fuzz-runs/$name"
    rm -rf "$run"
    mkdir -p "$run/corpus"
    cp -R "$root/tests/fuzz/$name/corpus/." "$run/corpus/"
    seeds="$(find "$run/corpus" -type f | wc -l)"
    dict=()
    [ -f "$root/tests/fuzz/$name/$name.dict" ] && dict=("-dict=$root/tests/fuzz/$name/$name.dict")
    args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$run/" "${dict[@]}" "$run/corpus")
    echo "-- fuzz_$name for $seconds s from $seeds seeds: fuzz_$name ${args[*]}"
    start=$SECONDS
    result=0
    # Bounded even if the fuzzer itself hangs.
    (cd "$run" && timeout --kill-after=10 $((seconds + 120)) "$fuzzer" "${args[@]}") >"$run/fuzz.log" 2>&1 || result=$?
    elapsed=$((SECONDS - start))
    grep -E '^#[0-9]+[[:space:]]+(INITED|DONE)|^stat::' "$run/fuzz.log" | sed 's/^/   /' || true

    problems=()
    [ "$result" = 0 ] || problems+=("exit status $result")
    grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz_[a-z0-9_]+: broken:' "$run/fuzz.log" \
        && problems+=("reports in the log")
    mapfile -t artifacts < <(find "$run" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' \
        -o -name 'oom-*' -o -name 'slow-unit-*' \) | sort)
    [ ${#artifacts[@]} -eq 0 ] || problems+=("${#artifacts[@]} reproducer(s)")
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/fuzz.log")"
    [ -n "$runs" ] && [ "$runs" -gt 0 ] || problems+=("no input run")

    if [ ${#problems[@]} -ne 0 ]; then
        echo "35-fuzz: fuzz_$name FAILED after $elapsed s: $(printf '%s; ' "${problems[@]}")" >&2
        grep -nE 'ERROR: |runtime error:|SUMMARY:|broken:' "$run/fuzz.log" | head -n 20 >&2 || true
        tail -n 60 "$run/fuzz.log" >&2
        for artifact in "${artifacts[@]}"; do
            echo "-- $artifact ($(stat -c %s "$artifact") bytes), to replay: $fuzzer $artifact" >&2
            od -An -tx1 -v "$artifact" | head -n 40 >&2
        done
        status=1
        continue
    fi
    done_line="$(grep -E '^#[0-9]+[[:space:]]+DONE' "$run/fuzz.log" | tail -n1)"
    rate="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$run/fuzz.log")"
    cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")"
    ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")"
    corpus="$(sed -n 's/.* corp: \([0-9]*\).*/\1/p' <<<"$done_line")"
    summary+=("fuzz_$name: $runs inputs in $elapsed s ($rate/s), cov $cov, ft $ft, corpus $seeds -> $corpus, clean")
done

for line in "${summary[@]}"; do
    echo "   $line"
done
[ "$status" = 0 ] || exit "$status"
echo "35-fuzz: ok (${#names[@]} target(s), $seconds s each)"
