# Installs the library (Runtime and Development) from BUILD_DIR into PREFIX, builds the
# examples in SOURCE_DIR against it as a host project would, with find_package, in WORK_DIR,
# and installs them into PREFIX too.
foreach(variable BUILD_DIR SOURCE_DIR WORK_DIR PREFIX QT_MAJOR GENERATOR)
    if(NOT DEFINED ${variable})
        message(FATAL_ERROR "buildinstalled.cmake: ${variable} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(JOIN ARGN " " command)
        message(FATAL_ERROR "failed (${status}): ${command}")
    endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX} ${WORK_DIR})
foreach(component Runtime Development)
    run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} --component ${component})
endforeach()
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH=${PREFIX} -DCORVANE_QT_MAJOR=${QT_MAJOR})
run(${CMAKE_COMMAND} --build ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${WORK_DIR} --prefix ${PREFIX})
