#!/usr/bin/env bash
# Binary compatibility with release 1.0.0, proven twice:
#  1. abidiff compares the 1.0.0 library with the current one, both built with debug
#     information; any change it reports, other than added symbols, fails the step.
#  2. The consumer hosts of 1.0.0 are built against the installed 1.0.0 headers and
#     library and pass there; then the current library takes the 1.0.0 one's place and the
#     same binaries must pass again, unchanged.
# Baseline: CORVANE_ABI_BASELINE (default: the 1.0.0 release commit). Sources and builds
# go to a temporary directory.
# This is the Qt 5 library's promise: 1.0.0 was built with Qt 5 only. The Qt 6 library,
# libcorvane-qt6, keeps its own from its first release, 1.1.0, on: abidiff compares it with
# that release (CORVANE_ABI_BASELINE_QT6, default the 1.1.0 release commit; empty: skipped).
set -euo pipefail
cd "$(dirname "$0")/../.."

baseline="${CORVANE_ABI_BASELINE:-0c1f1c70bb62850b1a682b9a5c43161feee50e74}"
baseline_qt6="${CORVANE_ABI_BASELINE_QT6-9d1e37b35f59bf3bf96b16c4de089260d4110e82}"
suppressions=.ci/abi-suppressions.txt

scripts/ensure-deps abigail-tools binutils
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "25-abi: $*" >&2; exit 1; }
have_baseline() { git cat-file -e "$baseline^{commit}" 2>/dev/null; }

# A full clone has the commit; a shallow clone, or one made from a single branch that
# does not reach it, fetches it first.
if ! have_baseline; then
    remote="$(git remote | head -n 1)"
    [ -n "$remote" ] || fail "commit $baseline is missing and there is no remote to fetch it from"
    echo "-- fetching $baseline from $remote"
    if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
        git fetch -q --unshallow "$remote" || true
    fi
    have_baseline || git fetch -q "$remote" "$baseline" || true
    have_baseline || git fetch -q "$remote" '+refs/heads/*:refs/remotes/'"$remote"'/*' || true
    have_baseline || fail "commit $baseline cannot be had from $remote"
fi
mkdir "$scratch/baseline-src"
git archive "$baseline" | tar -x -C "$scratch/baseline-src"

build_library() { # source build-dir [Qt major]
    cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS=-g \
        -DCORVANE_QT_MAJOR="${3:-5}" --no-warn-unused-cli \
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_EXAMPLES=OFF >"$2.log" 2>&1 \
        || { cat "$2.log"; exit 1; }
    cmake --build "$2" -j "$(nproc)" --target corvane >>"$2.log" 2>&1 || { cat "$2.log"; exit 1; }
}
echo "-- building $baseline and the current tree, with debug information"
build_library "$scratch/baseline-src" "$scratch/baseline"
build_library "$PWD" "$scratch/current"
old="$(readlink -f "$scratch/baseline/src/libcorvane.so")"
new="$(readlink -f "$scratch/current/src/libcorvane.so")"

# --- 1. abidiff ------------------------------------------------------------------------
echo "-- abidiff $(basename "$old") $(basename "$new")"
options=(--no-added-syms --fail-no-debug-info)
[ -s "$suppressions" ] && options+=(--suppressions "$suppressions")
status=0
abidiff "${options[@]}" "$old" "$new" >"$scratch/abidiff.txt" 2>&1 || status=$?
cat "$scratch/abidiff.txt"
# The status is a bit mask (4: some change, 8: an incompatible one, 1 and 2: the tool
# failed); a new data member can show as 4 alone, so every non-zero status fails.
[ "$status" = 0 ] || fail "abidiff exit status $status: the ABI of 1.0.0 changed"

# --- 2. 1.0.0 hosts against the current library -------------------------------------------
prefix="$scratch/prefix-1.0"
hosts="$scratch/hosts-1.0"
cmake --install "$scratch/baseline" --prefix "$prefix" >/dev/null
echo "-- the 1.0.0 consumer hosts against the 1.0.0 library"
bash "$scratch/baseline-src/tests/consumers/run-consumers.sh" "$prefix" "$hosts"

pc="$(find "$prefix" -name corvane.pc -path '*/pkgconfig/*' | head -n 1)"
libdir="$(dirname "$(dirname "$pc")")"
[ -e "$libdir/libcorvane.so.1" ] || fail "no libcorvane.so.1 in $libdir"
rm -f "$libdir"/libcorvane.so.1.*
cp "$new" "$libdir/"
ln -sfn "$(basename "$new")" "$libdir/libcorvane.so.1"
grep -q ' T CorvaneVersion$' <<<"$(nm -D --defined-only "$libdir/libcorvane.so.1")" \
    || fail "the library put in place is not the current one"

echo "-- the same 1.0.0 host binaries against $(basename "$new")"
for host in "$hosts/cmake-host/cmake-host" "$hosts/pkgconfig-host"; do
    loaded="$(ldd "$host" | sed -n 's/^\s*libcorvane\.so\.1 => \(\S*\).*/\1/p')"
    [ "$(readlink -f "$loaded")" = "$libdir/$(basename "$new")" ] \
        || fail "$(basename "$host") loads '$loaded', not the current library"
done
run() { echo "-- running $1"; timeout 60 "${@:2}" || fail "$1 failed against the current library"; }
run cmake-host "$hosts/cmake-host/cmake-host"
run pkgconfig-host "$hosts/pkgconfig-host"
run dlopen-host "$hosts/dlopen-host/dlopen-host" "$libdir/libcorvane.so.1"

# --- 3. the Qt 6 library, from its first release on ------------------------------------------
if [ -n "$baseline_qt6" ]; then
    if ! git cat-file -e "$baseline_qt6^{commit}" 2>/dev/null; then
        remote="$(git remote | head -n 1)"
        [ -z "$remote" ] || git fetch -q "$remote" "$baseline_qt6" || true
        git cat-file -e "$baseline_qt6^{commit}" 2>/dev/null || fail "commit $baseline_qt6 cannot be had"
    fi
    mkdir "$scratch/baseline-qt6-src"
    git archive "$baseline_qt6" | tar -x -C "$scratch/baseline-qt6-src"
    echo "-- building $baseline_qt6 and the current tree with Qt 6"
    build_library "$scratch/baseline-qt6-src" "$scratch/baseline-qt6" 6
    build_library "$PWD" "$scratch/current-qt6" 6
    old6="$(readlink -f "$scratch/baseline-qt6/src/libcorvane-qt6.so")"
    new6="$(readlink -f "$scratch/current-qt6/src/libcorvane-qt6.so")"
    echo "-- abidiff $(basename "$old6") $(basename "$new6")"
    status=0
    abidiff "${options[@]}" "$old6" "$new6" >"$scratch/abidiff-qt6.txt" 2>&1 || status=$?
    cat "$scratch/abidiff-qt6.txt"
    [ "$status" = 0 ] || fail "abidiff exit status $status: the ABI of the Qt 6 library changed"
    echo "25-abi: Qt 6 library clean against $baseline_qt6"
else
    echo "-- the Qt 6 library has no earlier release to compare with (CORVANE_ABI_BASELINE_QT6 unset)"
fi

echo "25-abi: ok (abidiff clean against $baseline; its hosts pass against the current library)"
