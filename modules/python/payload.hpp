// Payload access shared by the op libraries.
#pragma once

#include "pipeline.hpp"

#include <pybind11/pybind11.h>

#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::ops {

// The host's own payload dict: a new reference to it, never a copy. A host
// that passes anything else gets a cast_error rather than a crash.
inline pybind11::dict payload_of(const pipeline::Data &data) {
    if (!pybind11::isinstance<pybind11::dict>(data.payload)) {
        throw pybind11::cast_error("the payload must be a dict");
    }
    return pybind11::reinterpret_borrow<pybind11::dict>(data.payload);
}

// "<op> requires payload['<key>']" unless the key is there.
inline void require_key(const pybind11::dict &payload, const char *key, std::string_view op) {
    if (!payload.contains(key)) {
        throw std::runtime_error(std::string(op) + " requires payload['" + key + "']");
    }
}

} // namespace quorvel::ops
