// Signal algorithms: named FIFO sliding windows, vector sum, and the mean by
// four methods with its standard error.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel {

struct AverageResult {
    double mean;
    double standard_error;
};

// Appends `new_samples` to the window `fifo_id`, keeps its newest
// `window_size` samples (0: no limit) and returns a copy of the window.
std::vector<double> fifo_window_buffer(const std::vector<double> &new_samples,
                                       std::size_t window_size, const std::string &fifo_id);

void reset_fifo(const std::string &fifo_id);

void reset_all_fifos();

double vector_sum(std::span<const double> values);
double vector_sum(const std::vector<double> &values);

// The names of the means that `average` matches, in any ASCII case; any other
// name gives the arithmetic mean, which callers name as the default.
inline constexpr std::string_view arithmetic_method = "arithmetic";
inline constexpr std::string_view weighted_method = "weighted";
inline constexpr std::string_view harmonic_method = "harmonic";
inline constexpr std::string_view geometric_method = "geometric";
inline constexpr std::array average_methods = {arithmetic_method, weighted_method, harmonic_method,
                                               geometric_method};
// The means that take weights, and those that take only values above 0.
inline constexpr std::array weighted_methods = {weighted_method};
inline constexpr std::array positive_only_methods = {geometric_method};

// `method`: "weighted" (only with weights of the same length as `values`),
// "harmonic" or "geometric", in any ASCII case; anything else is arithmetic.
// Throws std::invalid_argument for the geometric mean of a value <= 0.
AverageResult average(std::span<const double> values, const std::string &method,
                      std::optional<std::span<const double>> weights);
// `weights` may be null: no weights.
AverageResult average(const std::vector<double> &values, const std::string &method,
                      const std::vector<double> *weights);

} // namespace quorvel
