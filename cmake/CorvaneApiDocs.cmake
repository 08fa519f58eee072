# The API reference: `cmake --build <dir> --target apidocs` runs Doxygen (Debian's doxygen)
# over the installed headers, with every warning an error (.ci/steps/15-apidocs.sh).
find_program(CORVANE_DOXYGEN doxygen)
if(NOT CORVANE_DOXYGEN)
    return()
endif()

set(CORVANE_APIDOCS_DIR ${PROJECT_BINARY_DIR}/apidocs)
set(corvane_apidocs_headers
    ${PROJECT_SOURCE_DIR}/include/corvane.h
    ${PROJECT_SOURCE_DIR}/include/corvane_global.h)
# The QML type's header, once it is there.
if(EXISTS ${PROJECT_SOURCE_DIR}/src/qml/corvanetcpserver.h)
    list(APPEND corvane_apidocs_headers ${PROJECT_SOURCE_DIR}/src/qml/corvanetcpserver.h)
endif()
set(corvane_apidocs_inputs ${corvane_apidocs_headers} ${PROJECT_SOURCE_DIR}/docs/api-mainpage.md)
list(JOIN corvane_apidocs_inputs " " CORVANE_APIDOCS_INPUT)
configure_file(${PROJECT_SOURCE_DIR}/docs/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)

add_custom_command(OUTPUT ${CORVANE_APIDOCS_DIR}/html/index.html
    COMMAND ${CMAKE_COMMAND} -E remove_directory ${CORVANE_APIDOCS_DIR}
    COMMAND ${CORVANE_DOXYGEN} ${PROJECT_BINARY_DIR}/Doxyfile
    DEPENDS ${corvane_apidocs_inputs} ${PROJECT_BINARY_DIR}/Doxyfile
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Doxygen: the API reference in ${CORVANE_APIDOCS_DIR}/html"
    VERBATIM)
add_custom_target(apidocs DEPENDS ${CORVANE_APIDOCS_DIR}/html/index.html)
