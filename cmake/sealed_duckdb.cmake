# The DuckDB releases that the seal of the DuckDB ops' folds has been checked on
# (modules/sarnovy/sealed_metadata.hpp; docs/duckdb.md says how to check one
# more). The seal reaches into DuckDB's metadata manager and row groups, whose
# meaning any release may change without a word: a build against a release not
# listed here stops at configure time and names it.
#
# QUORVEL_UNSEALED builds the ops without the seal instead, for any release:
# they fold as DuckDB does, and the module says so when imported. Sets
# QUORVEL_SEALED (ON or OFF) and DUCKDB_RELEASE (empty when unsealed and the
# library could not tell).

set(QUORVEL_SEALED_DUCKDB_RELEASES 1.4.4)

option(QUORVEL_UNSEALED
    "Build the DuckDB ops without the seal of their folds (a kill during a fold can then leave a file unreadable)"
    OFF)

# The release of the library itself, asked through DuckDB's C API: the headers
# do not carry it.
function(_duckdb_release library out)
    set(probe "${CMAKE_BINARY_DIR}/duckdb_release")
    file(WRITE "${probe}/release.cpp"
        "#include <cstdio>\n"
        "extern \"C\" const char *duckdb_library_version();\n"
        "int main() { return std::puts(duckdb_library_version()) < 0; }\n")
    try_run(duckdb_release_ran duckdb_release_built "${probe}" "${probe}/release.cpp"
        LINK_LIBRARIES "${library}"
        COMPILE_OUTPUT_VARIABLE build_log
        RUN_OUTPUT_VARIABLE printed)
    string(STRIP "${printed}" printed)
    if(NOT duckdb_release_built OR NOT duckdb_release_ran EQUAL 0 OR NOT printed MATCHES "^v?([0-9][0-9.]*[0-9])")
        set(${out} "" PARENT_SCOPE)
        return()
    endif()
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

_duckdb_release("${DUCKDB_LIBRARY}" DUCKDB_RELEASE)
string(JOIN ", " _sealed_releases ${QUORVEL_SEALED_DUCKDB_RELEASES})
set(_unsealed_form "pip install . -Ccmake.define.QUORVEL_UNSEALED=ON")

if(QUORVEL_UNSEALED)
    set(QUORVEL_SEALED OFF)
    message(WARNING "Building the DuckDB ops without the seal of their folds "
        "(DuckDB ${DUCKDB_RELEASE}): a kill during a fold can leave a database file unreadable.")
elseif(NOT DUCKDB_RELEASE)
    message(FATAL_ERROR "Cannot tell which DuckDB release ${DUCKDB_LIBRARY} is: "
        "duckdb_library_version() could not be called.\n"
        "The seal of the DuckDB ops' folds has been checked on DuckDB ${_sealed_releases} only. "
        "To build without it (a kill during a fold can then leave a database file unreadable):\n"
        "  ${_unsealed_form}")
elseif(NOT DUCKDB_RELEASE IN_LIST QUORVEL_SEALED_DUCKDB_RELEASES)
    message(FATAL_ERROR "DuckDB ${DUCKDB_RELEASE} is not a release that the seal of the DuckDB "
        "ops' folds has been checked on (${_sealed_releases}).\n"
        "Build against one of those, or without the seal (a kill during a fold can then leave "
        "a database file unreadable):\n"
        "  ${_unsealed_form}")
else()
    set(QUORVEL_SEALED ON)
    message(STATUS "DuckDB ${DUCKDB_RELEASE}: the ops' folds are sealed")
endif()
