#!/usr/bin/env bash
# Packaging: installs the library into a temporary prefix and builds and runs the three
# consumer hosts against it; builds the Debian package and checks its control data and
# contents, then runs the hosts against the package's own files. On CI (CI=true, or
# CORVANE_INSTALL_DEB=1) it also installs the package with apt-get, builds and runs the
# hosts against /usr, and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/ensure-deps dpkg-dev file binutils

build=build-ci-package
scratch="$(mktemp -d)"
deb_installed=0
cleanup() {
    if [ "$deb_installed" = 1 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libcorvane >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "10-package: $*" >&2; exit 1; }

echo "-- building the library (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_WERROR=ON >"$scratch/configure.log" 2>&1 \
    || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)" >"$scratch/build.log" 2>&1 || { cat "$scratch/build.log"; exit 1; }

# --- cmake --install into a prefix -------------------------------------------------------
prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >"$scratch/install.log"
libdir="$(cmake -LA -N "$build" | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')"
[ -n "$libdir" ] || libdir=lib
echo "-- installed into $prefix (libdir $libdir)"
# The project's version names the library file; the SONAME keeps the major alone.
version="$(pkg-config --modversion "$prefix/$libdir/pkgconfig/corvane.pc")"
real="libcorvane.so.$version"

check_tree() { # root libdir [bin]
    local root="$1" lib="$1/$2"
    [ -f "$lib/$real" ] || fail "$lib/$real missing"
    [ "$(readlink "$lib/libcorvane.so.1")" = "$real" ] || fail "libcorvane.so.1 is not a link to $real"
    [ "$(readlink "$lib/libcorvane.so")" = libcorvane.so.1 ] || fail "libcorvane.so is not a link to libcorvane.so.1"
    readelf -d "$lib/$real" | grep -q 'SONAME.*\[libcorvane\.so\.1\]' || fail "SONAME is not libcorvane.so.1"
    file -L "$lib/libcorvane.so.1" | grep -q 'ELF 64-bit LSB shared object' || fail "libcorvane.so.1 is not a shared object"
    local f
    for f in include/corvane/corvane.h include/corvane/corvane_global.h include/corvane/qnettcpserver.h \
             "$2/cmake/Corvane/CorvaneConfig.cmake" "$2/cmake/Corvane/CorvaneConfigVersion.cmake" \
             "$2/cmake/Corvane/CorvaneTargets.cmake" "$2/pkgconfig/corvane.pc"; do
        [ -f "$root/$f" ] || fail "$root/$f missing"
    done
    [ ! -e "$root/include/corvane/clientsession.h" ] || fail "internal header clientsession.h installed"
    grep -q '^Requires: Qt5Core.*Qt5Network' "$lib/pkgconfig/corvane.pc" || fail "corvane.pc does not require Qt5Core Qt5Network"
}
check_tree "$prefix" "$libdir"
[ -x "$prefix/bin/corvane-relay" ] || fail "corvane-relay not installed"

tests/consumers/run-consumers.sh "$prefix" "$scratch/consumers-prefix"

# --- the Debian package ------------------------------------------------------------------
echo "-- cpack -G DEB"
(cd "$build" && rm -f ./*.deb && cpack -G DEB >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log"; exit 1; }
debs=("$build"/libcorvane_*.deb)
[ "${#debs[@]}" = 1 ] && [ -f "${debs[0]}" ] || fail "expected one libcorvane_*.deb in $build"
deb="$(cd "$(dirname "${debs[0]}")" && pwd)/$(basename "${debs[0]}")"
echo "-- $deb"

dpkg-deb -I "$deb"
dpkg-deb -c "$deb" >"$scratch/contents"
cat "$scratch/contents"
[ "$(dpkg-deb -f "$deb" Package)" = libcorvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for p in libqt5core5a libqt5network5 libstdc++6 libc6; do
    grep -q "\b$p\b" <<<"$depends" || fail "Depends lacks $p: $depends"
done
for f in "usr/$libdir/$real" "usr/$libdir/libcorvane.so.1" "usr/$libdir/libcorvane.so" \
         usr/include/corvane/corvane.h usr/include/corvane/qnettcpserver.h \
         "usr/$libdir/cmake/Corvane/CorvaneConfig.cmake" "usr/$libdir/pkgconfig/corvane.pc"; do
    grep -q " \./$f\( ->.*\)\?$" "$scratch/contents" || fail "package lacks /$f"
done
! grep -q 'corvane-relay' "$scratch/contents" || fail "the example host is not part of the library package"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -q shlibs || fail "package has no shlibs file"

# The package's own files, unpacked: its corvane.pc and CMake package are relocatable.
dpkg-deb -x "$deb" "$scratch/unpacked"
check_tree "$scratch/unpacked/usr" "$libdir"
tests/consumers/run-consumers.sh "$scratch/unpacked/usr" "$scratch/consumers-unpacked"

# --- installed with apt ------------------------------------------------------------------
if [ "${CI:-}" = true ] || [ "${CORVANE_INSTALL_DEB:-0}" = 1 ]; then
    [ "$(id -u)" = 0 ] || fail "installing the package needs root"
    # A package left from an earlier run would make apt-get keep it instead of this one.
    if dpkg-query -W -f='${Status}' libcorvane 2>/dev/null | grep -q 'install ok installed'; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libcorvane >/dev/null
    fi
    echo "-- apt-get install $deb"
    deb_installed=1
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$scratch/apt.log" 2>&1 \
        || { cat "$scratch/apt.log"; exit 1; }
    dpkg-query -W -f='${Status}\n' libcorvane | grep -q 'install ok installed' || fail "libcorvane not installed"
    ldconfig -p | grep -q 'libcorvane\.so\.1 ' || fail "libcorvane.so.1 not in the loader cache"
    tests/consumers/run-consumers.sh /usr "$scratch/consumers-usr"
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq libcorvane >/dev/null
    deb_installed=0
    [ ! -e "/usr/$libdir/libcorvane.so.1" ] || fail "the package left /usr/$libdir/libcorvane.so.1 behind"
    echo "-- installed, used and removed again"
else
    echo "-- not on CI: the apt-get install of the package is skipped (CORVANE_INSTALL_DEB=1 runs it)"
fi

echo "10-package: ok"
