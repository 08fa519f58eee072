#!/usr/bin/env bash
# Checks that an installed Corvane package turns a project on the other Qt major away at
# configure time, with one line that names the package to use, and still serves projects on
# its own Qt (qt-major-host/, one project per case).
# Usage: [CORVANE_QT_MAJOR=6] tests/consumers/check-qt-major.sh PREFIX WORK_DIR
# The cases that mix in the other Qt need its development files, and those with the other
# package need it installed in PREFIX too; without them they are skipped, and say so.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
prefix="$(cd "${1:?usage: check-qt-major.sh PREFIX WORK_DIR}" && pwd)"
work="${2:?usage: check-qt-major.sh PREFIX WORK_DIR}"
mkdir -p "$work"
major="${CORVANE_QT_MAJOR:-5}"
case "$major" in
    5) other=6; package=Corvane; other_package=Corvane-qt6 ;;
    6) other=5; package=Corvane-qt6; other_package=Corvane ;;
    *) echo "check-qt-major: CORVANE_QT_MAJOR must be 5 or 6, not '$major'" >&2; exit 2 ;;
esac

fail() { echo "check-qt-major: $*" >&2; exit 1; }

configure() { # case
    rm -rf "${work:?}/${1:?}"
    cmake -S "$here/qt-major-host" -B "$work/$1" -DCMAKE_PREFIX_PATH="$prefix" -DCORVANE_CASE="$1" \
        -DCORVANE_PACKAGE="$package" -DCORVANE_QT_MAJOR="$major" \
        -DCORVANE_OTHER_PACKAGE="$other_package" -DCORVANE_OTHER_QT_MAJOR="$other" \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/$1.log" 2>&1
}

# The log with CMake's line wrapping undone, for messages that CMake breaks over lines.
flat_log() { # case
    tr -s ' \n' ' ' <"$work/$1.log"
}

# Configures, builds and runs the hosts of a case; each must be built with and run on the
# Qt major given with it.
accepted() { # case host=major...
    local case="$1"; shift
    echo "-- $case: found"
    configure "$case" || { cat "$work/$case.log"; fail "$case: configure failed"; }
    cmake --build "$work/$case" -j "$(nproc)" >>"$work/$case.log" 2>&1 \
        || { cat "$work/$case.log"; fail "$case: build failed"; }
    local host out
    for host in "$@"; do
        out="$(timeout 60 "$work/$case/${host%=*}")" || fail "$case: ${host%=*} failed"
        echo "   ${host%=*}: $out"
        grep -q "built with Qt ${host#*=}\.[0-9.]*, running on Qt ${host#*=}\." <<<"$out" \
            || fail "$case: ${host%=*} is not on Qt ${host#*=}"
    done
}

# Configure must stop (or, for an optional find, go on without the package) on the line.
refused() { # case reason [optional]
    local line="$package is built with Qt $major, but this project uses Qt $other ($2): use find_package($other_package) instead"
    echo "-- $1: refused ($2)"
    if [ "${3:-}" = optional ]; then
        configure "$1" || { cat "$work/$1.log"; fail "$1: an optional find stopped configure"; }
    elif configure "$1"; then
        cat "$work/$1.log"
        fail "$1: configure passed"
    fi
    grep -qF "$line" <<<"$(flat_log "$1")" || { cat "$work/$1.log"; fail "$1: not the line '$line'"; }
}

configure probe || { cat "$work/probe.log"; fail "probe: configure failed"; }
other_qt=0
[ "$(cat "$work/probe/other-qt")" = 1 ] && other_qt=1
other_installed=0
for dir in "$prefix"/lib*/cmake/"$other_package" "$prefix"/lib*/*/cmake/"$other_package"; do
    [ ! -f "$dir/${other_package}Config.cmake" ] || other_installed=1
done

accepted own-qt-first "qt-major-host=$major"
accepted own-default-major "qt-major-host=$major"
if [ "$other_qt" = 0 ]; then
    echo "-- Qt $other is not installed: the cases that mix it in are skipped"
else
    refused other-qt-first "the target Qt$other::Core exists"
    refused other-version-major "QT_VERSION_MAJOR is $other"
    refused other-default-major "QT_DEFAULT_MAJOR_VERSION is $other"
    refused other-qt-optional "the target Qt$other::Core exists" optional
    # Only Qt 6 can be found without a component, which leaves Qt6_FOUND without Qt6::Core.
    [ "$other" != 6 ] || refused other-qt-found "Qt$other was found"

    # Found where the package cannot see it, the other Qt is caught where one target links both.
    echo "-- other-qt-elsewhere: refused at generate time"
    if configure other-qt-elsewhere; then
        cat "$work/other-qt-elsewhere.log"
        fail "other-qt-elsewhere: a target linking Qt $major and Qt $other was generated"
    fi
    grep -q 'Configuring done' "$work/other-qt-elsewhere.log" \
        || { cat "$work/other-qt-elsewhere.log"; fail "other-qt-elsewhere: configure failed"; }
    grep -qF 'INTERFACE_QT_MAJOR_VERSION property' <<<"$(flat_log other-qt-elsewhere)" \
        || { cat "$work/other-qt-elsewhere.log"; fail "other-qt-elsewhere: not refused for QT_MAJOR_VERSION"; }

    if [ "$other_installed" = 0 ]; then
        echo "-- $other_package is not installed in $prefix: the cases with both packages are skipped"
    else
        refused other-package-first "$other_package was found already"
        accepted fallback "qt-major-host=$major"
        accepted side-by-side "flavour-qt$major/qt-major-host-qt$major=$major" \
            "flavour-qt$other/qt-major-host-qt$other=$other"
    fi
fi
echo "qt-major: $package refuses Qt $other projects and serves Qt $major ones ($prefix)"
