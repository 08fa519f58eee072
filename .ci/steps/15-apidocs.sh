#!/usr/bin/env bash
# The API reference: Doxygen over the installed headers (include/corvane.h, corvane_global.h,
# and the QML type's header once there is one), every warning an error, so that a public
# member without a doc comment fails the step. Then the same settings over a header with one
# such member must fail, so that the gate is known to hold. The reference is left in
# <build>/apidocs/html (CORVANE_APIDOCS_BUILD_DIR, default build-ci-apidocs).
set -euo pipefail
cd "$(dirname "$0")/../.."

CORVANE_QT_MAJORS=5 scripts/ensure-deps doxygen

build="${CORVANE_APIDOCS_BUILD_DIR:-build-ci-apidocs}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

cmake -S . -B "$build" -DCORVANE_QT_MAJOR=5 -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF \
    >"$scratch/configure.log" 2>&1 || { cat "$scratch/configure.log"; exit 1; }
echo "-- doxygen $(doxygen --version): $(sed -n 's/^INPUT *= *//p' "$build/Doxyfile")"
cmake --build "$build" --target apidocs
for page in classCorvane.html classICorvane.html corvane_8h.html; do
    [ -s "$build/apidocs/html/$page" ] || { echo "15-apidocs: $page not written" >&2; exit 1; }
done
grep -q 'CorvaneCreate' "$build/apidocs/html/corvane_8h.html" \
    || { echo "15-apidocs: the C entry points are not in the reference" >&2; exit 1; }

# The gate itself: one undocumented public member must fail the same settings.
cat >"$scratch/probe.h" <<'PROBE'
/*! \file probe.h
    A probe. */
//! A documented class.
class Probe
{
public:
    //! Documented.
    int documented() const;
    int undocumented() const;
};
PROBE
if { cat "$build/Doxyfile"; echo "INPUT = $scratch/probe.h"; echo "USE_MDFILE_AS_MAINPAGE ="; \
     echo "OUTPUT_DIRECTORY = $scratch/out"; } | doxygen - >"$scratch/probe.log" 2>&1; then
    cat "$scratch/probe.log"
    echo "15-apidocs: an undocumented member did not fail the reference" >&2
    exit 1
fi
grep -q 'Member undocumented() const (function) of class Probe is not documented' "$scratch/probe.log" \
    || { cat "$scratch/probe.log"; echo "15-apidocs: no warning for the undocumented member" >&2; exit 1; }
echo "15-apidocs: ok ($build/apidocs/html/index.html)"
