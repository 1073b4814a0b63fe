// placeholder
#include <pybind11/pybind11.h>
PYBIND11_MODULE(_corbelan, m, pybind11::multiple_interpreters::not_supported()) {}
