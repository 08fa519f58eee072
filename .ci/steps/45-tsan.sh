#!/usr/bin/env bash
# Builds the library and its tests with ThreadSanitizer and runs every test that CTest runs
# with I/O threads (label io): the one mode in which the library's own code runs on more
# than one thread. Any report fails the step. Qt itself is not built with ThreadSanitizer,
# so what Qt does inside its own frames is invisible to it: the suppressions
# (tests/sanitizers/tsan.supp) name only reports wholly inside Qt's frames, each with its
# reason. Qt 5 only by default (CORVANE_TSAN_QT_MAJORS, default "5"): under Qt 6 the reference
# count of a QByteArray is also dropped inside libQt6Core's own code, so every buffer that two
# threads share (a broadcast, a block joined on its way) shows as a race on the thread that frees
# it, wherever that is; nothing of it is the library's own ordering.
# Build directory: CORVANE_TSAN_BUILD_DIR (default: build-tsan; Qt 6: the same with "-qt6").
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
majors="${CORVANE_TSAN_QT_MAJORS:-5}"

CORVANE_QT_MAJORS="$majors" "$root/scripts/ensure-deps" openssl python3

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"

for major in $majors; do
    build="${CORVANE_TSAN_BUILD_DIR:-$root/build-tsan}"
    [ "$major" = 5 ] || build="$build-qt$major"
    echo "== Qt $major: $build"
    cmake -S "$root" -B "$build" -DCORVANE_QT_MAJOR="$major" -DCORVANE_SANITIZE=thread \
        -DCORVANE_WERROR=ON -DCORVANE_BUILD_EXAMPLES=ON
    cmake --build "$build" -j "$(nproc)"

    log="$build/tsan-ctest.log"
    status=0
    # tst_qnettcpserver_io also hands descriptors to servers that do not listen, which serve them
    # on session threads of their own (no I/O threads): Qt orders those threads with its own
    # futex mutex, invisible here, so that test is left to the other checks.
    ctest --test-dir "$build" --output-on-failure -L io -E '^tst_qnettcpserver_io$' -j "$(nproc)" 2>&1 \
        | tee "$log" || status=$?
    if grep -E "WARNING: ThreadSanitizer|ThreadSanitizer: " "$log" "$build/Testing/Temporary/LastTest.log" \
        | grep -v "ThreadSanitizer: reported 0 warnings"; then
        echo "ThreadSanitizer reports found (see $log)" >&2
        exit 1
    fi
    [ "$status" = 0 ] || exit "$status"
done
