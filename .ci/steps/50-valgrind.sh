#!/usr/bin/env bash
# Runs the unit tests and the stress suite (build/tests/auto and build/tests/stress, as
# scripts/run-tests built them) under valgrind's memcheck. A test fails the step on any
# memcheck error (an invalid read or write among them, also inside Qt's own frames, which
# the sanitizers cannot see) and on any block definitely lost. Memcheck runs some twenty
# times slower, so the biggest unit-test payloads are shrunk (CORVANE_TEST_BIG_MIB) and
# the stress cases run at 10 % of their counts and sizes (CORVANE_STRESS_PERCENT); regular
# expressions are not compiled to machine code (memcheck misreads the JIT's code). Threads
# take turns fairly (--fair-sched=yes): memcheck runs one thread at a time, and its default
# lock can leave one of twenty threads waiting for tens of seconds while the others run
# (the sixteen-I/O-thread case took 24 s and 92 s instead of 10 s that way, 2 runs of 60).
# Every Qt flavour in CORVANE_QT_MAJORS (default "5 6"), one after the other.
# Build directory: CORVANE_BUILD_DIR (default: build; Qt 6: the same with "-qt6"); tests:
# CORVANE_VALGRIND_TESTS (names, default: every tst_* there) less CORVANE_VALGRIND_SKIP (names).
# Each test that CTest also runs with I/O threads (label io) runs a second time that way.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
majors="${CORVANE_QT_MAJORS:-5 6}"

command -v valgrind >/dev/null || CORVANE_QT_MAJORS="$majors" "$root/scripts/ensure-deps" valgrind

tests=()
for major in $majors; do
    build="${CORVANE_BUILD_DIR:-$root/build}"
    [ "$major" = 5 ] || build="$build-qt$major"
    [ -d "$build/tests/auto" ] && [ -d "$build/tests/stress" ] || { echo "no tests in $build/tests: run scripts/run-tests first" >&2; exit 1; }
    rm -rf "$build/valgrind"
    mkdir -p "$build/valgrind"
    if [ -n "${CORVANE_VALGRIND_TESTS:-}" ]; then
        for name in $CORVANE_VALGRIND_TESTS; do
            tests+=("$(find "$build/tests/auto" "$build/tests/stress" -type f -perm -u+x -name "$name" | head -n1)")
        done
    else
        mapfile -t -O "${#tests[@]}" tests < <(find "$build/tests/auto" "$build/tests/stress" -type f -perm -u+x -name 'tst_*' | sort)
    fi
done
skip=" ${CORVANE_VALGRIND_SKIP:-} "
kept=()
for test in "${tests[@]}"; do
    case "$skip" in *" $(basename "$test") "*) echo "valgrind: $(basename "$test") skipped" ;; *) kept+=("$test") ;; esac
done
tests=("${kept[@]}")
[ ${#tests[@]} -gt 0 ] || { echo "no tests found" >&2; exit 1; }
# "<path> io" for the second run of each test with an I/O-thread variant.
runs=()
for test in "${tests[@]}"; do
    runs+=("$test")
    # The listing is taken whole first: grep -q leaving a pipe early would end ctest with
    # SIGPIPE, which pipefail counts as no match, and the I/O-thread run would be skipped.
    listing="$(ctest --test-dir "${test%/tests/*}" -N -L io 2>/dev/null || true)"
    if grep -qE "Test +#[0-9]+: $(basename "$test")_io\$" <<<"$listing"; then
        runs+=("$test io")
    fi
done

VALGRIND_SUPP=""
[ -s "$root/tests/sanitizers/valgrind.supp" ] && VALGRIND_SUPP="$root/tests/sanitizers/valgrind.supp"

run_one() {
    local test="${1% io}" name supp=() logs io=0
    name="$(basename "$test")"
    if [ "$1" != "$test" ]; then io=4; name="${name}_io"; fi
    # Each build directory keeps the logs of its own tests.
    logs="${test%/tests/*}/valgrind"
    [ -n "$VALGRIND_SUPP" ] && supp=(--suppressions="$VALGRIND_SUPP")
    local start=$SECONDS
    if (cd "$(dirname "$test")" && QT_QPA_PLATFORM=offscreen CORVANE_TEST_BIG_MIB=4 CORVANE_STRESS_PERCENT=10 QT_ENABLE_REGEXP_JIT=0 CORVANE_IO_THREADS=$io \
        valgrind --tool=memcheck --fair-sched=yes --error-exitcode=97 --leak-check=full --show-leak-kinds=definite \
            --errors-for-leak-kinds=definite --num-callers=40 "${supp[@]}" \
            --log-file="$logs/$name.memcheck" "$test" >"$logs/$name.out" 2>&1); then
        echo "valgrind: $name clean ($((SECONDS - start)) s, $logs)"
    else
        echo "valgrind: $name FAILED ($((SECONDS - start)) s, $logs)"
        tail -n 40 "$logs/$name.out"
        grep -v '^==[0-9]*== *$' "$logs/$name.memcheck" | tail -n 80
        return 1
    fi
}
export -f run_one
export VALGRIND_SUPP

failed=0
# memcheck runs each program on one core at a time: one test per core.
printf '%s\n' "${runs[@]}" | xargs -P "$(nproc)" -I{} bash -c 'run_one "$1"' _ {} || failed=1
if [ "$failed" -ne 0 ]; then
    echo "valgrind: memcheck found errors (logs in each build's valgrind/)" >&2
    exit 1
fi
echo "valgrind: every unit and stress test clean under memcheck"
