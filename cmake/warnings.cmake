# The compiler warnings for every target of ours: quorvel_warnings(target).
# Headers of DuckDB, pybind11, Python and GoogleTest come in through imported
# targets, whose include folders are system ones: their warnings stay theirs.
#
# QUORVEL_WERROR makes the warnings errors. `make` turns it on for every build
# it runs (tests, sanitizers, wheels, CI); a user's `pip install .` leaves it
# off, so a newer compiler's new warning never stops an install.
option(QUORVEL_WERROR "Treat compiler warnings in quorvel's own code as errors" OFF)

set(QUORVEL_WARNINGS
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion -Wold-style-cast
    -Wcast-qual -Wcast-align -Wnon-virtual-dtor -Woverloaded-virtual -Wdouble-promotion
    -Wformat=2 -Wimplicit-fallthrough -Wmissing-declarations -Wextra-semi
    -Wzero-as-null-pointer-constant
    # Not -Wduplicated-cond: GCC 12 crashes on DuckDB's headers with it. Not
    # -Wuseless-cast: a cast to time_t or long is useless on this platform only.
    # Not -Wnull-dereference: it flags the standard library's inlined streams.
    $<$<CXX_COMPILER_ID:GNU>:-Wduplicated-branches -Wlogical-op>)

function(quorvel_warnings target)
    target_compile_options(${target} PRIVATE ${QUORVEL_WARNINGS} $<$<BOOL:${QUORVEL_WERROR}>:-Werror>)
endfunction()
