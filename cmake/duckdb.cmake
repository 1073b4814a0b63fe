# DuckDB for the modules that link it. Defines the imported target
# DuckDB::duckdb, DUCKDB_LIBRARY (the shared library to ship) and
# DUCKDB_LICENSE (its licence text; empty when the folder holds none).
#
# DUCKDB_ROOT, given to CMake or in the environment, names a folder with
# include/duckdb.hpp and lib/libduckdb.so; the CMake variable wins. An
# installation laid out otherwise is named by the CMake variables
# DUCKDB_INCLUDE_DIR and DUCKDB_LIBRARY_DIR together. Without either, the
# pinned release is installed from npm into DUCKDB_NPM_DIR: the official
# libduckdb.so and the headers of the same version.

set(DUCKDB_ROOT "" CACHE PATH "DuckDB folder with include/duckdb.hpp and lib/libduckdb.so")
set(DUCKDB_INCLUDE_DIR "" CACHE PATH "Folder with duckdb.hpp (with DUCKDB_LIBRARY_DIR)")
set(DUCKDB_LIBRARY_DIR "" CACHE PATH "Folder with libduckdb.so (with DUCKDB_INCLUDE_DIR)")
set(DUCKDB_NPM_DIR "${CMAKE_BINARY_DIR}/duckdb-npm" CACHE PATH
    "Where DuckDB is installed from npm when no DUCKDB_ROOT is given")

set(_duckdb_npm_packages "@duckdb/node-bindings-linux-x64@1.4.4-r.4" "duckdb@1.4.4")
set(_duckdb_npm_library "node_modules/@duckdb/node-bindings-linux-x64")
set(_duckdb_npm_include "node_modules/duckdb/src/duckdb/src/include")

function(_duckdb_fail problem)
    message(FATAL_ERROR "DuckDB not found: ${problem}\n"
        "Give a folder that holds include/duckdb.hpp and lib/libduckdb.so, in either form:\n"
        "  pip install . -Ccmake.define.DUCKDB_ROOT=/path\n"
        "  DUCKDB_ROOT=/path pip install .\n"
        "or name the two folders: -Ccmake.define.DUCKDB_INCLUDE_DIR=... and "
        "-Ccmake.define.DUCKDB_LIBRARY_DIR=...\n"
        "Without one, the build installs DuckDB from npm, which must then be on PATH.")
endfunction()

# Once per folder: the stamp names the packages, so a new pin installs again.
function(_duckdb_install_from_npm prefix)
    string(JOIN " " wanted ${_duckdb_npm_packages})
    set(stamp "${prefix}/.installed")
    if(EXISTS "${stamp}")
        file(READ "${stamp}" installed)
        if(installed STREQUAL wanted)
            return()
        endif()
    endif()
    find_program(NPM_EXECUTABLE npm)
    if(NOT NPM_EXECUTABLE)
        _duckdb_fail("no DUCKDB_ROOT is given, and npm is not on PATH.")
    endif()
    message(STATUS "Installing ${wanted} from npm into ${prefix}")
    # --prefix: npm would otherwise install into the nearest folder above that
    # holds a package.json.
    execute_process(
        COMMAND "${NPM_EXECUTABLE}" install --prefix "${prefix}" --ignore-scripts --no-save
                --no-audit --no-fund --loglevel=error ${_duckdb_npm_packages}
        RESULT_VARIABLE failed
        OUTPUT_QUIET
        ERROR_VARIABLE errors)
    if(failed)
        string(STRIP "${errors}" errors)
        _duckdb_fail("no DUCKDB_ROOT is given, and `npm install ${wanted}` failed:\n${errors}")
    endif()
    file(WRITE "${stamp}" "${wanted}")
endfunction()

function(_duckdb_require path)
    if(NOT EXISTS "${path}")
        _duckdb_fail("${path} does not exist.")
    endif()
endfunction()

if(NOT DUCKDB_ROOT)
    set(DUCKDB_ROOT "$ENV{DUCKDB_ROOT}")
endif()
if(DUCKDB_INCLUDE_DIR OR DUCKDB_LIBRARY_DIR)
    if(NOT (DUCKDB_INCLUDE_DIR AND DUCKDB_LIBRARY_DIR))
        _duckdb_fail("DUCKDB_INCLUDE_DIR and DUCKDB_LIBRARY_DIR go together.")
    endif()
    set(_duckdb_include "${DUCKDB_INCLUDE_DIR}")
    set(_duckdb_library "${DUCKDB_LIBRARY_DIR}/libduckdb.so")
    set(_duckdb_license "${DUCKDB_LIBRARY_DIR}/LICENSE")
elseif(DUCKDB_ROOT)
    set(_duckdb_include "${DUCKDB_ROOT}/include")
    set(_duckdb_library "${DUCKDB_ROOT}/lib/libduckdb.so")
    set(_duckdb_license "${DUCKDB_ROOT}/LICENSE")
else()
    _duckdb_install_from_npm("${DUCKDB_NPM_DIR}")
    set(_duckdb_include "${DUCKDB_NPM_DIR}/${_duckdb_npm_include}")
    set(_duckdb_library "${DUCKDB_NPM_DIR}/${_duckdb_npm_library}/libduckdb.so")
    set(_duckdb_license "${DUCKDB_NPM_DIR}/${_duckdb_npm_library}/LICENSE")
    _duckdb_require("${_duckdb_license}")
endif()
_duckdb_require("${_duckdb_include}/duckdb.hpp")
_duckdb_require("${_duckdb_library}")

# The file itself, not a link to it: it is copied into the wheel.
file(REAL_PATH "${_duckdb_library}" DUCKDB_LIBRARY)
set(DUCKDB_LICENSE "")
if(EXISTS "${_duckdb_license}")
    set(DUCKDB_LICENSE "${_duckdb_license}")
endif()

message(STATUS "DuckDB: ${DUCKDB_LIBRARY}")

add_library(DuckDB::duckdb SHARED IMPORTED)
set_target_properties(DuckDB::duckdb PROPERTIES
    IMPORTED_LOCATION "${DUCKDB_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${_duckdb_include}")
