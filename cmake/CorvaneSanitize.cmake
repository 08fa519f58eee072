# Sanitizer builds: -DCORVANE_SANITIZE=address,undefined (any list the compiler takes
# after -fsanitize=). Included before any target, so the library, the examples and
# every test are instrumented alike.
set(CORVANE_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined (empty: none)")

if(CORVANE_SANITIZE)
    string(REPLACE ";" "," corvane_sanitize_list "${CORVANE_SANITIZE}")
    set(corvane_sanitize_flags -fsanitize=${corvane_sanitize_list} -fno-omit-frame-pointer)
    if(corvane_sanitize_list MATCHES "undefined")
        # A report must fail the run, not scroll past.
        list(APPEND corvane_sanitize_flags -fno-sanitize-recover=undefined)
    endif()
    add_compile_options(${corvane_sanitize_flags})
    add_link_options(${corvane_sanitize_flags})
    message(STATUS "Corvane: building with -fsanitize=${corvane_sanitize_list}")
endif()
