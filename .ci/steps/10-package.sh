#!/usr/bin/env bash
# Packaging, for each Qt flavour (CORVANE_QT_MAJORS, default "5 6"): installs every flavour
# into one temporary prefix, runs the example hosts installed there (each must find the
# library by its RPATH and serve a client), builds and runs the three consumer hosts of each against it
# (and the QML chat example with the module from there, through the import path),
# and checks that each CMake package turns away a project on the other Qt major;
# builds the Debian packages and checks their control data and contents, then runs the hosts
# against the packages' own files, unpacked together. The flavours must not share a single
# installed file. On CI (CI=true, or CORVANE_INSTALL_DEB=1) it also installs the packages
# together with apt-get, builds and runs the hosts against /usr, and removes them again.
set -euo pipefail
cd "$(dirname "$0")/../.."

majors="${CORVANE_QT_MAJORS:-5 6}"
CORVANE_QT_MAJORS="$majors" scripts/ensure-deps dpkg-dev file binutils openssl python3

scratch="$(mktemp -d)"
installed_packages=()
cleanup() {
    if [ ${#installed_packages[@]} -gt 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${installed_packages[@]}" >/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "10-package: $*" >&2; exit 1; }

# The names of one flavour: suffix, library name, CMake package, Debian package, build dir.
flavour() { # major
    suffix=""
    [ "$1" = 5 ] || suffix="-qt$1"
    name="corvane$suffix"
    package="Corvane$suffix"
    debname="lib$name"
    build="build-ci-package$suffix"
}

for major in $majors; do
    flavour "$major"
    echo "-- building $name (Qt $major, Release) in $build"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_QT_MAJOR="$major" \
        -DCORVANE_BUILD_TESTS=OFF -DCORVANE_WERROR=ON >"$scratch/configure-$major.log" 2>&1 \
        || { cat "$scratch/configure-$major.log"; exit 1; }
    cmake --build "$build" -j "$(nproc)" >"$scratch/build-$major.log" 2>&1 || { cat "$scratch/build-$major.log"; exit 1; }
done

check_tree() { # major root libdir
    flavour "$1"
    local root="$2" lib="$2/$3" so="lib$name.so"
    # The project's version names the library file; the SONAME keeps the major alone.
    local real="$so.$version"
    [ -f "$lib/$real" ] || fail "$lib/$real missing"
    [ "$(readlink "$lib/$so.1")" = "$real" ] || fail "$so.1 is not a link to $real"
    [ "$(readlink "$lib/$so")" = "$so.1" ] || fail "$so is not a link to $so.1"
    # Each output is read whole before it is searched: with pipefail, a grep -q that stops
    # early would fail the writer on SIGPIPE.
    local dynamic
    dynamic="$(readelf -d "$lib/$real")"
    grep -q "SONAME.*\[${so//./\\.}\.1\]" <<<"$dynamic" || fail "SONAME is not $so.1"
    grep -q "NEEDED.*\[libQt${1}Core\.so\.$1\]" <<<"$dynamic" || fail "$so does not link Qt $1"
    grep -q 'ELF 64-bit LSB shared object' <<<"$(file -L "$lib/$so.1")" || fail "$so.1 is not a shared object"
    local f
    for f in "include/$name/corvane.h" "include/$name/corvane_global.h" "include/$name/qnettcpserver.h" \
             "$3/cmake/$package/${package}Config.cmake" "$3/cmake/$package/${package}ConfigVersion.cmake" \
             "$3/cmake/$package/${package}Targets.cmake" "$3/pkgconfig/$name.pc"; do
        [ -f "$root/$f" ] || fail "$root/$f missing"
    done
    [ ! -e "$root/include/$name/clientsession.h" ] || fail "internal header clientsession.h installed"
    [ ! -e "$root/include/$name/qtcompat.h" ] || fail "internal header qtcompat.h installed"
    grep -q "^Requires: Qt${1}Core.*Qt${1}Network" "$lib/pkgconfig/$name.pc" || fail "$name.pc does not require Qt${1}Core Qt${1}Network"
    grep -q "find_dependency(Qt$1 " "$lib/cmake/$package/${package}Config.cmake" || fail "$package does not find Qt $1"
}

# Where a flavour's build installs the QML module, relative to the prefix (Qt's QML directory).
qml_dir() { # major
    flavour "$1"
    sed -n 's/^CORVANE_INSTALL_QMLDIR:STRING=//p' "$build/CMakeCache.txt"
}

# Runs the flavour's QML chat example, built in its package build, with the module found through
# the import path given (empty: Qt's own QML directory alone), and checks that a client is
# welcomed: the module's plugin loads and finds the library it links.
run_qml_chat() { # major import-path label
    flavour "$1"
    local chat="$build/examples/qml-chat/corvane-qml-chat$suffix" log="$scratch/qml-chat-$1-${3//[^A-Za-z0-9]/_}.log"
    [ -x "$chat" ] || fail "$chat was not built"
    local env=(env -u QML_IMPORT_PATH -u QML2_IMPORT_PATH)
    [ -z "$2" ] || env+=("QML_IMPORT_PATH=$2" "QML2_IMPORT_PATH=$2")
    "${env[@]}" "$chat" >"$log" 2>&1 &
    local pid=$! port="" line="" i
    for i in $(seq 200); do
        port="$(sed -n 's/.*chat: listening on port \([0-9][0-9]*\).*/\1/p' "$log" | head -n 1)"
        [ -n "$port" ] && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if [ -n "$port" ] && exec 3<>"/dev/tcp/127.0.0.1/$port"; then
        read -r -t 10 line <&3 || true
        exec 3<&- 3>&-
    fi
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    [[ "$line" == "welcome, 127.0.0.1-"* ]] || { cat "$log"; fail "the QML chat (Qt $1, $3) did not welcome a client: '$line'"; }
    echo "-- the QML chat (Qt $1) ran with the module from $3"
}

# The project's version, the same for every flavour.
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")"

# Paths (not directories) that more than one of the given file lists holds.
shared_paths() { sort "$@" | uniq -d; }

# --- cmake --install into one prefix ------------------------------------------------------
prefix="$scratch/prefix"
manifests=()
for major in $majors; do
    flavour "$major"
    cmake --install "$build" --prefix "$prefix" >"$scratch/install-$major.log"
    sed "s|^$prefix/||" "$build/install_manifest.txt" >"$scratch/manifest-$major"
    manifests+=("$scratch/manifest-$major")
done
libdir="$(cmake -LA -N "$build" | sed -n 's/^CMAKE_INSTALL_LIBDIR:PATH=//p')"
[ -n "$libdir" ] || libdir=lib
echo "-- installed into $prefix (libdir $libdir)"
clash="$(shared_paths "${manifests[@]}")"
[ -z "$clash" ] || fail "the flavours install the same files: $clash"
for major in $majors; do
    flavour "$major"
    check_tree "$major" "$prefix" "$libdir"
    # The example hosts start from this prefix, not a system one, by their own RPATH
    # ($ORIGIN/../<libdir>); the library itself carries none.
    for example in corvane-relay corvane-chat corvane-kvstore corvane-tls-echo; do
        [ -x "$prefix/bin/$example$suffix" ] || fail "$example$suffix not installed"
        grep -q "R\(UN\)\?PATH.*\[\\\$ORIGIN/\.\./$libdir\]" <<<"$(readelf -d "$prefix/bin/$example$suffix")" \
            || fail "$example$suffix has no RPATH \$ORIGIN/../$libdir"
    done
    ! grep -q 'R\(UN\)\?PATH' <<<"$(readelf -d "$prefix/$libdir/lib$name.so.1")" || fail "lib$name.so.1 has an RPATH"
    python3 tests/consumers/check-examples.py "$prefix" "$suffix"
    CORVANE_QT_MAJOR="$major" tests/consumers/run-consumers.sh "$prefix" "$scratch/consumers-prefix-$major"
    # The QML module from this prefix, through the import path; its plugin finds the prefix's
    # library by its own RUNPATH.
    qml="$(qml_dir "$major")"
    plugin="$prefix/$qml/Corvane/libcorvaneqmlplugin.so"
    [ -f "$prefix/$qml/Corvane/qmldir" ] && [ -f "$plugin" ] || fail "the QML module is not in $prefix/$qml/Corvane"
    loaded="$(ldd "$plugin" | sed -n "s/^\s*lib$name\.so\.1 => \(\S*\).*/\1/p")"
    [ "$(readlink -f "$loaded")" = "$(readlink -f "$prefix/$libdir/lib$name.so.1")" ] \
        || fail "the QML plugin loads '$loaded', not the library of its prefix"
    ! grep -q "NEEDED.*libQt${major}Qml" <<<"$(readelf -d "$prefix/$libdir/lib$name.so.$version")" \
        || fail "lib$name links QtQml"
    run_qml_chat "$major" "$prefix/$qml" "$prefix"
done

# --- the Debian packages -----------------------------------------------------------------
debs=()
contents=()
for major in $majors; do
    flavour "$major"
    [ "$(pkg-config --modversion "$prefix/$libdir/pkgconfig/$name.pc")" = "$version" ] || fail "$name.pc does not say $version"
    echo "-- cpack -G DEB ($debname)"
    (cd "$build" && rm -f ./*.deb && cpack -G DEB >"$scratch/cpack-$major.log" 2>&1) \
        || { cat "$scratch/cpack-$major.log"; exit 1; }
    found=("$build/${debname}"_*.deb)
    [ "${#found[@]}" = 1 ] && [ -f "${found[0]}" ] || fail "expected one ${debname}_*.deb in $build"
    deb="$(cd "$(dirname "${found[0]}")" && pwd)/$(basename "${found[0]}")"
    debs+=("$deb")
    echo "-- $deb"

    dpkg-deb -I "$deb"
    dpkg-deb -c "$deb" >"$scratch/contents-$major"
    cat "$scratch/contents-$major"
    [ "$(dpkg-deb -f "$deb" Package)" = "$debname" ] || fail "package name is not $debname"
    [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version is not $version"
    depends="$(dpkg-deb -f "$deb" Depends)"
    qtdeps=(libqt5core5a libqt5network5 libqt5qml5)
    [ "$major" = 5 ] || qtdeps=("libqt${major}core$major" "libqt${major}network$major" "libqt${major}qml$major")
    for p in "${qtdeps[@]}" libstdc++6 libc6; do
        grep -q "\b$p\b" <<<"$depends" || fail "Depends lacks $p: $depends"
    done
    for f in "usr/$libdir/lib$name.so.$version" "usr/$libdir/lib$name.so.1" "usr/$libdir/lib$name.so" \
             "usr/include/$name/corvane.h" "usr/include/$name/qnettcpserver.h" \
             "usr/$libdir/cmake/$package/${package}Config.cmake" "usr/$libdir/pkgconfig/$name.pc" \
             "usr/$(qml_dir "$major")/Corvane/qmldir" "usr/$(qml_dir "$major")/Corvane/libcorvaneqmlplugin.so"; do
        grep -q " \./$f\( ->.*\)\?$" "$scratch/contents-$major" || fail "$debname lacks /$f"
    done
    ! grep -q 'corvane-relay' "$scratch/contents-$major" || fail "the example host is not part of the library package"
    grep -q shlibs <<<"$(dpkg-deb --ctrl-tarfile "$deb" | tar -t)" || fail "$debname has no shlibs file"
    # Every path but the directories, for the clash check.
    awk '$1 !~ /^d/ { print $6 }' "$scratch/contents-$major" >"$scratch/files-$major"
    contents+=("$scratch/files-$major")
done
clash="$(shared_paths "${contents[@]}")"
[ -z "$clash" ] || fail "the packages hold the same files: $clash"

# The packages' own files, unpacked together: their .pc files and CMake packages are relocatable.
for deb in "${debs[@]}"; do
    dpkg-deb -x "$deb" "$scratch/unpacked"
done
for major in $majors; do
    check_tree "$major" "$scratch/unpacked/usr" "$libdir"
    CORVANE_QT_MAJOR="$major" tests/consumers/run-consumers.sh "$scratch/unpacked/usr" "$scratch/consumers-unpacked-$major"
    run_qml_chat "$major" "$scratch/unpacked/usr/$(qml_dir "$major")" "the packages' own files"
done

# --- installed with apt ------------------------------------------------------------------
if [ "${CI:-}" = true ] || [ "${CORVANE_INSTALL_DEB:-0}" = 1 ]; then
    [ "$(id -u)" = 0 ] || fail "installing the packages needs root"
    names=()
    for major in $majors; do
        flavour "$major"
        names+=("$debname")
        # A package left from an earlier run would make apt-get keep it instead of this one.
        if dpkg-query -W -f='${Status}' "$debname" 2>/dev/null | grep -q 'install ok installed'; then
            DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "$debname" >/dev/null
        fi
    done
    echo "-- apt-get install ${debs[*]}"
    installed_packages=("${names[@]}")
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${debs[@]}" >"$scratch/apt.log" 2>&1 \
        || { cat "$scratch/apt.log"; exit 1; }
    for major in $majors; do
        flavour "$major"
        dpkg-query -W -f='${Status}\n' "$debname" | grep -q 'install ok installed' || fail "$debname not installed"
        grep -q "lib$name\.so\.1 " <<<"$(ldconfig -p)" || fail "lib$name.so.1 not in the loader cache"
        CORVANE_QT_MAJOR="$major" tests/consumers/run-consumers.sh /usr "$scratch/consumers-usr-$major"
        # Installed where this Qt finds QML modules: no import path needed.
        run_qml_chat "$major" "" "Qt's QML directory"
    done
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq "${names[@]}" >/dev/null
    installed_packages=()
    for major in $majors; do
        flavour "$major"
        [ ! -e "/usr/$libdir/lib$name.so.1" ] || fail "$debname left /usr/$libdir/lib$name.so.1 behind"
        [ ! -e "/usr/include/$name" ] || fail "$debname left /usr/include/$name behind"
        [ ! -e "/usr/$libdir/cmake/$package" ] || fail "$debname left /usr/$libdir/cmake/$package behind"
        [ ! -e "/usr/$(qml_dir "$major")/Corvane" ] || fail "$debname left /usr/$(qml_dir "$major")/Corvane behind"
    done
    echo "-- installed together, used and removed again: ${names[*]}"
else
    echo "-- not on CI: the apt-get install of the packages is skipped (CORVANE_INSTALL_DEB=1 runs it)"
fi

echo "10-package: ok ($majors)"
