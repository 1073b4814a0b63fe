// placeholder
#include <pybind11/pybind11.h>
#include <duckdb.hpp>
PYBIND11_MODULE(_sarnovy, m, pybind11::multiple_interpreters::not_supported()) {}
