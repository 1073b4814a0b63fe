// The contract between the host pipeline engine and the op libraries.
#pragma once

#include <pybind11/pybind11.h>

namespace pipeline {

// The host's per-call record. Ops read and write `payload` (a dict) in place.
struct Data {
    pybind11::object payload;
};

// An op reports failure only by throwing; the host catches at every call.
using op_function = void (*)(Data &);

// The host's `register_op_c_api`: `name` must have static storage duration.
using register_op_function = void (*)(const char *name, op_function op);

// Name of the capsule, exposed by the host as `_register_op_capsule`.
inline constexpr const char *register_op_capsule_name = "keldrin.register_op_v1";

} // namespace pipeline
