// Python interface of the core algorithms.
#include "sample_caster.hpp"
#include "velmira.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quorvel::samples::SampleSpan;
using quorvel::samples::SampleVector;

// An argument that the function converts itself, shown as the `Shown` it
// stands for, so that the signature stays the same. A conversion that fails
// throws py::reference_cast_error: pybind11 then reports the arguments as
// incompatible, as it does when a conversion fails before the call.
template <typename Shown>
struct Unconverted {
    py::handle source;
};

// The weights of `average`, left unconverted until the values are safe from
// what their conversion may do.
using LaterWeights = Unconverted<std::optional<std::vector<double>>>;

// The values of `vector_sum`: a list of floats is read where it lies.
using SumValues = Unconverted<std::vector<double>>;

} // namespace

namespace pybind11::detail {

template <typename Shown>
struct type_caster<Unconverted<Shown>> {
    static constexpr auto name = make_caster<Shown>::name;

    bool load(handle src, bool /*convert*/) {
        argument.source = src;
        return static_cast<bool>(src);
    }

    template <typename>
    using cast_op_type = const Unconverted<Shown> &;
    operator const Unconverted<Shown> &() const { return argument; }

  private:
    Unconverted<Shown> argument;
};

} // namespace pybind11::detail

namespace {

double vector_sum(const SumValues &values) {
    // The sum of quorvel::vector_sum, from 0.0 in index order, with no copy of
    // the floats first.
    double total = 0.0;
    if (quorvel::samples::visit_exact_floats(values.source.ptr(), [&](double x) { total += x; })) {
        return total;
    }
    SampleSpan converted;
    if (!converted.load(values.source, true)) {
        throw py::reference_cast_error();
    }
    return quorvel::vector_sum(converted.values());
}

std::vector<double> fifo_window_buffer(const SampleVector &new_samples, std::size_t window_size,
                                       const std::string &fifo_id) {
    return quorvel::fifo_window_buffer(new_samples.values, window_size, fifo_id);
}

quorvel::AverageResult average(SampleSpan &values, const std::string &method,
                               const LaterWeights &weights) {
    if (weights.source.is_none()) {
        return quorvel::average(values.values(), method, std::nullopt);
    }
    // Converting the weights may run Python code (an item's __float__, a
    // generator) that writes to a buffer read in place: the values are copied
    // first, as the standard conversion, argument by argument, copied them.
    values.copy_out_of_buffer();
    std::vector<double> converted;
    if (!quorvel::samples::load_samples(weights.source, true, converted)) {
        throw py::reference_cast_error();
    }
    return quorvel::average(values.values(), method, std::span<const double>(converted));
}

// As the record would be written in Python: AverageResult(mean=2.0, ...).
std::string average_result_repr(const quorvel::AverageResult &result) {
    const auto float_repr = [](double x) { return py::repr(py::float_(x)).cast<std::string>(); };
    return "AverageResult(mean=" + float_repr(result.mean) +
           ", standard_error=" + float_repr(result.standard_error) + ")";
}

} // namespace

PYBIND11_MODULE(_velmira, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quorvel algorithms (FIFO, average, vector sum)";

    m.def("vector_sum", &vector_sum, "Sum of a vector of doubles");
    m.def("fifo_window_buffer", &fifo_window_buffer, "Update FIFO window and return current buffer",
          py::arg("new_samples"), py::arg("window_size"), py::arg("fifo_id") = "default");
    py::class_<quorvel::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &quorvel::AverageResult::mean)
        .def_readonly("standard_error", &quorvel::AverageResult::standard_error)
        .def("__repr__", &average_result_repr);
    m.def("average", &average, "Compute mean and standard error for a vector of values",
          py::arg("values"), py::arg("method") = std::string(quorvel::arithmetic_method),
          py::arg("weights") = py::none());
    m.def("reset_fifo", &quorvel::reset_fifo, "Reset a single FIFO buffer", py::arg("fifo_id"));
    m.def("reset_all_fifos", &quorvel::reset_all_fifos, "Reset all FIFO buffers");
}
