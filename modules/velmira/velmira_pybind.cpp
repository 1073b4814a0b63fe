// Python interface of the core algorithms.
#include "sample_caster.hpp"
#include "velmira.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

using quorvel::samples::SampleSpan;

double vector_sum(const SampleSpan &values) {
    return quorvel::vector_sum(values.values());
}

quorvel::AverageResult average(const SampleSpan &values, const std::string &method,
                               const std::optional<std::vector<double>> &weights) {
    return quorvel::average(values.values(), method,
                            weights ? std::optional<std::span<const double>>(*weights)
                                    : std::nullopt);
}

} // namespace

PYBIND11_MODULE(_velmira, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Quorvel algorithms (FIFO, average, vector sum)";

    m.def("vector_sum", &vector_sum, "Sum of a vector of doubles");
    m.def("fifo_window_buffer", &quorvel::fifo_window_buffer,
          "Update FIFO window and return current buffer", py::arg("new_samples"),
          py::arg("window_size"), py::arg("fifo_id") = "default");
    py::class_<quorvel::AverageResult>(m, "AverageResult")
        .def_readonly("mean", &quorvel::AverageResult::mean)
        .def_readonly("standard_error", &quorvel::AverageResult::standard_error);
    m.def("average", &average, "Compute mean and standard error for a vector of values",
          py::arg("values"), py::arg("method") = "arithmetic", py::arg("weights") = py::none());
    m.def("reset_fifo", &quorvel::reset_fifo, "Reset a single FIFO buffer", py::arg("fifo_id"));
    m.def("reset_all_fifos", &quorvel::reset_all_fifos, "Reset all FIFO buffers");
}
