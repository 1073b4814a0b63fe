# QUORVEL_SANITIZE instruments every target defined after this file is
# included: "address,undefined" or "thread" (empty: none). Reports are fatal,
# so a test run with any of them fails.
set(QUORVEL_SANITIZE "" CACHE STRING
    "Sanitizers for every target, as in -fsanitize= (e.g. address,undefined or thread)")

if(QUORVEL_SANITIZE)
    add_compile_options(-fsanitize=${QUORVEL_SANITIZE} -fno-sanitize-recover=all
                        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${QUORVEL_SANITIZE})
    # Link-time optimisation only slows the link of an instrumented build.
    if(NOT DEFINED CMAKE_INTERPROCEDURAL_OPTIMIZATION)
        set(CMAKE_INTERPROCEDURAL_OPTIMIZATION OFF)
    endif()
endif()
