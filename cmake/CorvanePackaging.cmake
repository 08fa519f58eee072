# Install rules, the CMake package, the pkg-config file and the Debian package.
#
# Components (the names of the Qt 5 build; the Qt 6 build has "-qt6" in each: libcorvane-qt6,
# include/corvane-qt6/, the package Corvane-qt6, corvane-qt6.pc, corvane-relay-qt6):
#   Runtime     libcorvane.so.1 and libcorvane.so.<version>
#   Development the headers, the libcorvane.so link, the CMake package and corvane.pc
#   Relay       the corvane-relay example host (installed by `cmake --install`, not packaged)
#   Examples    the other example hosts, corvane-chat, corvane-kvstore, corvane-tls-echo and
#               corvane-qml-chat (the same; examples/*/CMakeLists.txt install them and the relay)
#   Qml         the QML module Corvane (qmldir and plugin) in Qt's QML directory
#               (CORVANE_INSTALL_QMLDIR: lib/<arch>/qt5/qml, lib/<arch>/qt6/qml on Debian)
#
# The .deb carries Runtime, Development and Qml in one package, libcorvane (libcorvane-qt6).

include(CMakePackageConfigHelpers)

set(CORVANE_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/${CORVANE_PACKAGE}
    CACHE STRING "Where the CMake package files are installed, relative to the prefix")
set(CORVANE_INSTALL_PKGCONFIGDIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig
    CACHE STRING "Where ${CORVANE_NAME}.pc is installed, relative to the prefix")

# Which Qt the target is for: the other flavour's package reads it (both name their target
# Corvane::corvane), and as on Qt's own targets, a target whose links bring in both Qt majors
# fails at generate time, whichever was found first.
set_property(TARGET corvane PROPERTY INTERFACE_QT_MAJOR_VERSION ${CORVANE_QT_MAJOR})
set_property(TARGET corvane APPEND PROPERTY COMPATIBLE_INTERFACE_STRING QT_MAJOR_VERSION)

install(TARGETS corvane
    EXPORT CorvaneTargets
    LIBRARY
        DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Runtime
        NAMELINK_COMPONENT Development
)
# corvane.h includes the other two with quotes, so they sit side by side.
install(FILES
        ${PROJECT_SOURCE_DIR}/include/corvane.h
        ${PROJECT_SOURCE_DIR}/include/corvane_global.h
        ${PROJECT_SOURCE_DIR}/src/server/qnettcpserver.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${CORVANE_NAME}
    COMPONENT Development
)

install(EXPORT CorvaneTargets
    NAMESPACE Corvane::
    FILE ${CORVANE_PACKAGE}Targets.cmake
    DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
    COMPONENT Development
)
# The other flavour's package, which the package names when the project's Qt is the other major.
if(CORVANE_QT_MAJOR STREQUAL "5")
    set(CORVANE_OTHER_QT_MAJOR 6)
    set(CORVANE_OTHER_PACKAGE Corvane-qt6)
else()
    set(CORVANE_OTHER_QT_MAJOR 5)
    set(CORVANE_OTHER_PACKAGE Corvane)
endif()
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/CorvaneConfig.cmake.in
    ${PROJECT_BINARY_DIR}/${CORVANE_PACKAGE}Config.cmake
    INSTALL_DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
)
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/${CORVANE_PACKAGE}ConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion
)
install(FILES
        ${PROJECT_BINARY_DIR}/${CORVANE_PACKAGE}Config.cmake
        ${PROJECT_BINARY_DIR}/${CORVANE_PACKAGE}ConfigVersion.cmake
    DESTINATION ${CORVANE_INSTALL_CMAKEDIR}
    COMPONENT Development
)

# corvane.pc finds the prefix from its own location, so the installed tree can be moved
# (and `cmake --install --prefix` works) without regenerating it.
if(IS_ABSOLUTE "${CORVANE_INSTALL_PKGCONFIGDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}"
   OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
    set(CORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
    set(CORVANE_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
    set(CORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
    file(RELATIVE_PATH corvane_pc_up "/prefix/${CORVANE_INSTALL_PKGCONFIGDIR}" "/prefix")
    string(REGEX REPLACE "/$" "" corvane_pc_up "${corvane_pc_up}")
    set(CORVANE_PC_PREFIX "\${pcfiledir}/${corvane_pc_up}")
    set(CORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    set(CORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/corvane.pc.in ${PROJECT_BINARY_DIR}/${CORVANE_NAME}.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/${CORVANE_NAME}.pc
    DESTINATION ${CORVANE_INSTALL_PKGCONFIGDIR}
    COMPONENT Development
)

if(TARGET corvaneqmlplugin)
    install(TARGETS corvaneqmlplugin
        LIBRARY DESTINATION ${CORVANE_INSTALL_QMLDIR}/Corvane
        COMPONENT Qml
    )
    install(FILES ${PROJECT_SOURCE_DIR}/src/qml/qmldir
        DESTINATION ${CORVANE_INSTALL_QMLDIR}/Corvane
        COMPONENT Qml
    )
endif()

# Debian package: `cpack -G DEB` in the build directory gives libcorvane_<version>_<arch>.deb
# (libcorvane-qt6_<version>_<arch>.deb); the two hold no file in common and install together.
set(CPACK_PACKAGE_NAME lib${CORVANE_NAME})
set(CPACK_PACKAGE_VENDOR "Corvane")
set(CPACK_PACKAGE_CONTACT "Corvane developers <corvane@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY Corvane)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES OFF)
set(CPACK_GENERATOR DEB)
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git/" "/build[^/]*/" "/\\\\.cache/")

# Only the library's components go into the package, as one package.
set(CPACK_COMPONENTS_ALL Runtime Development)
if(TARGET corvaneqmlplugin)
    list(APPEND CPACK_COMPONENTS_ALL Qml)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)

set(CPACK_DEBIAN_PACKAGE_NAME lib${CORVANE_NAME})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents these lines.
set(CPACK_PACKAGE_DESCRIPTION
"Corvane is a small C++ library on Qt ${CORVANE_QT_MAJOR} (QtCore, QtNetwork) that gives a host
application a ready-made TCP server. This package holds the shared library, its
headers, the CMake package (find_package(${CORVANE_PACKAGE})) and the pkg-config file ${CORVANE_NAME}.pc.")
# Depends on the Qt runtime packages, worked out by dpkg-shlibdeps from the library's
# NEEDED entries; the fixed list is the fallback when dpkg-shlibdeps is not installed.
find_program(CORVANE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CORVANE_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    if(CORVANE_QT_MAJOR STREQUAL "5")
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt5core5a (>= 5.15), libqt5network5 (>= 5.15), libc6, libstdc++6")
    else()
        set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6core6 (>= 6.4), libqt6network6 (>= 6.4), libc6, libstdc++6")
    endif()
endif()
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Building against the headers needs Qt's headers and CMake/pkg-config files as well.
if(CORVANE_QT_MAJOR STREQUAL "5")
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qtbase5-dev (>= 5.15)")
else()
    set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-base-dev (>= 6.4)")
endif()

include(CPack)
