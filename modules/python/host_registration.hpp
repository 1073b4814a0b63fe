// How an op library finds the host's registration function.
#pragma once

#include "pipeline.hpp"

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace quorvel::ops {

// Imports `keldrin` and takes `register_op_c_api` out of its capsule. Python
// errors propagate (the import then fails with them as its cause); a missing
// or foreign capsule is reported in the host's own words.
inline pipeline::register_op_function host_register_function() {
    const pybind11::object capsule =
        pybind11::module_::import("keldrin").attr("_register_op_capsule");
    auto *const register_op = reinterpret_cast<pipeline::register_op_function>(
        PyCapsule_GetPointer(capsule.ptr(), pipeline::register_op_capsule_name));
    if (register_op == nullptr) {
        PyErr_Clear();
        throw std::runtime_error("Failed to obtain register_op_c_api from keldrin capsule");
    }
    return register_op;
}

} // namespace quorvel::ops
