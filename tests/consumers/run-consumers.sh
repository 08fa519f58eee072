#!/usr/bin/env bash
# Builds and runs the three consumer hosts against an installed Corvane, then checks that its
# CMake package turns away a project on the other Qt major (check-qt-major.sh).
# Usage: [CORVANE_QT_MAJOR=6] tests/consumers/run-consumers.sh PREFIX [WORK_DIR]
#   PREFIX    where the library is installed (`cmake --install ... --prefix PREFIX`, or /usr)
#   WORK_DIR  where the hosts are built (default: a temporary directory, removed afterwards)
# CORVANE_QT_MAJOR (default 5) picks the flavour: with 6 the hosts are Qt 6 hosts and find
# Corvane-qt6, corvane-qt6.pc and libcorvane-qt6.so.1.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
prefix="$(cd "${1:?usage: run-consumers.sh PREFIX [WORK_DIR]}" && pwd)"
if [ -n "${2:-}" ]; then
    work="$2"
    mkdir -p "$work"
else
    work="$(mktemp -d)"
    trap 'rm -rf "$work"' EXIT
fi
jobs="$(nproc)"
major="${CORVANE_QT_MAJOR:-5}"
suffix=""
[ "$major" = 5 ] || suffix="-qt$major"
name="corvane$suffix"
package="Corvane$suffix"

pc="$(find "$prefix"/lib* -maxdepth 3 -name "$name.pc" -path '*/pkgconfig/*' 2>/dev/null | head -n 1)"
[ -n "$pc" ] || { echo "no $name.pc under $prefix/lib*" >&2; exit 1; }
export PKG_CONFIG_PATH="$(dirname "$pc")${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}"
libdir="$(pkg-config --variable=libdir "$name")"
includedir="$(pkg-config --variable=includedir "$name")/$name"
echo "$name $(pkg-config --modversion "$name") (Qt $major): $pc"

run_host() { # name binary [args...]
    local name="$1"; shift
    echo "-- running $name"
    timeout 60 "$@" || { echo "$name failed" >&2; exit 1; }
}

# (a) find_package(Corvane) with the CMake package.
echo "-- cmake-host: find_package($package 1)"
cmake -S "$here/cmake-host" -B "$work/cmake-host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCORVANE_PACKAGE="$package" -DCORVANE_QT_MAJOR="$major" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/cmake-host.log" 2>&1 \
    || { cat "$work/cmake-host.log"; exit 1; }
cmake --build "$work/cmake-host" -j "$jobs" >>"$work/cmake-host.log" 2>&1 \
    || { cat "$work/cmake-host.log"; exit 1; }
run_host cmake-host "$work/cmake-host/cmake-host"

echo "-- cmake-host: find_package($package 2) must be refused"
if cmake -S "$here/cmake-host" -B "$work/cmake-host-v2" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCORVANE_PACKAGE="$package" -DCORVANE_QT_MAJOR="$major" \
    -DCORVANE_WANTED_VERSION=2 >"$work/cmake-host-v2.log" 2>&1; then
    echo "find_package($package 2) accepted version 1" >&2
    exit 1
fi
grep -q 'compatible with requested version "2"' "$work/cmake-host-v2.log" \
    || { cat "$work/cmake-host-v2.log"; exit 1; }

# Installed in /usr, the library is found by the loader like any system library;
# anywhere else the hosts are told where it is.
system=0
[ "$prefix" = /usr ] && system=1

# (b) Nothing but pkg-config.
echo "-- pkgconfig-host: $(pkg-config --cflags --libs "$name")"
rpath=()
[ "$system" = 1 ] || rpath=(-Wl,-rpath,"$libdir")
# shellcheck disable=SC2046
"${CXX:-c++}" -std=c++17 -Wall -Wextra -Werror -I"$here/common" "$here/pkgconfig-host/main.cpp" \
    $(pkg-config --cflags --libs "$name") "${rpath[@]}" -o "$work/pkgconfig-host"
run_host pkgconfig-host "$work/pkgconfig-host"

# (c) Loaded at run time: the host must not name the library among its dependencies.
library="$libdir/lib$name.so.1"
[ "$system" = 1 ] && library="lib$name.so.1"
echo "-- dlopen-host: QLibrary $library"
cmake -S "$here/dlopen-host" -B "$work/dlopen-host" -DCORVANE_INCLUDE_DIR="$includedir" \
    -DCORVANE_QT_MAJOR="$major" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/dlopen-host.log" 2>&1 \
    || { cat "$work/dlopen-host.log"; exit 1; }
cmake --build "$work/dlopen-host" -j "$jobs" >>"$work/dlopen-host.log" 2>&1 \
    || { cat "$work/dlopen-host.log"; exit 1; }
if readelf -d "$work/dlopen-host/dlopen-host" | grep -q 'NEEDED.*libcorvane'; then
    echo "dlopen-host links libcorvane" >&2
    exit 1
fi
run_host dlopen-host "$work/dlopen-host/dlopen-host" "$library"

echo "consumers: all three Qt $major hosts passed against $prefix"

# (d) One Qt per project: the package is refused to the other Qt major.
CORVANE_QT_MAJOR="$major" "$here/check-qt-major.sh" "$prefix" "$work/qt-major"
