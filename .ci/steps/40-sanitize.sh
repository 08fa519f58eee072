#!/usr/bin/env bash
# Builds the library, the examples and every test with AddressSanitizer (leak checking
# on) and UndefinedBehaviorSanitizer, and runs the whole test suite, the stress suite
# included. Any sanitizer report fails the step: ASan and UBSan stop the process at
# their first report, LSan fails it at exit, and the log is searched as well.
# Once for each Qt flavour in CORVANE_QT_MAJORS (default "5 6").
# Build directory: CORVANE_ASAN_BUILD_DIR (default: build-asan; Qt 6: the same with "-qt6").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
majors="${CORVANE_QT_MAJORS:-5 6}"

CORVANE_QT_MAJORS="$majors" "$root/scripts/ensure-deps" openssl python3

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
supp="$root/tests/sanitizers/lsan.supp"
if [ -s "$supp" ]; then
    export LSAN_OPTIONS="suppressions=$supp:print_suppressions=0"
fi

for major in $majors; do
    build="${CORVANE_ASAN_BUILD_DIR:-$root/build-asan}"
    [ "$major" = 5 ] || build="$build-qt$major"
    echo "== Qt $major: $build"
    cmake -S "$root" -B "$build" -DCORVANE_QT_MAJOR="$major" -DCORVANE_SANITIZE=address,undefined \
        -DCORVANE_WERROR=ON
    cmake --build "$build" -j "$(nproc)"

    log="$build/sanitize-ctest.log"
    status=0
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" 2>&1 | tee "$log" || status=$?
    # A report from a child process that still exited 0 would not fail its test: search the
    # full output of every test too.
    if grep -E "ERROR: (Address|Leak)Sanitizer|runtime error:" "$log" "$build/Testing/Temporary/LastTest.log"; then
        echo "sanitizer reports found (see $log)" >&2
        exit 1
    fi
    [ "$status" = 0 ] || exit "$status"
done
