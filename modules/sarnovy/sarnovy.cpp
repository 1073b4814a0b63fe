// placeholder
#include <duckdb.hpp>
#include <pybind11/pybind11.h>
PYBIND11_MODULE(_sarnovy, m, pybind11::multiple_interpreters::not_supported()) {}
