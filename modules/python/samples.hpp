// Samples from Python values, shared by the op libraries: a collection of
// numbers, or one number, with the results of pybind11's standard conversions
// (sample_caster.hpp makes the common ones faster).
#pragma once

#include "sample_caster.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <utility>
#include <vector>

namespace quorvel::ops {

// The samples `value` converts to, or nothing when it does not convert. A
// Python error raised by `value` itself (a generator that raises) propagates
// as pybind11::error_already_set.
inline std::optional<std::vector<double>> convert_samples(const pybind11::handle &value) {
    if (std::vector<double> samples; samples::load_samples(value, true, samples)) {
        return samples;
    }
    if (pybind11::detail::make_caster<double> number; number.load(value, true)) {
        return std::vector<double>{static_cast<double>(number)};
    }
    return std::nullopt;
}

} // namespace quorvel::ops
