/*
 * Keeps named sample windows in process memory and reduces arrays of doubles to a sum, or to a
 * mean with its standard error. The windows share one map, whose mutex is held through each window
 * call; the numeric functions share no state and take no lock. A call to average picks a mean by
 * the lower-cased method name, then measures the spread of the values about it.
 */
#include "velmira.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace quorvel {
namespace {

std::unordered_map<std::string, std::vector<double>> g_fifo_store;
std::mutex g_mutex;

// Plain left-to-right summation: the results are specified to the last bit.
template <typename Term>
double sum_in_order(std::span<const double> values, Term term) {
    double total = 0.0;
    for (const double x : values) {
        total += term(x);
    }
    return total;
}

// Only 'A' to 'Z' change: the C locale's tolower, whatever locale is set.
std::string ascii_lower(std::string text) {
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

double arithmetic_mean(std::span<const double> values, double n) {
    return sum_in_order(values, [](double x) { return x; }) / n;
}

// Reads weights at the positions of values, so the caller must have matched their lengths. Weights
// that sum to 0, such as 1 and -1, give 0 instead of a division by zero.
double weighted_mean(std::span<const double> values, std::span<const double> weights) {
    const double weight_total = sum_in_order(weights, [](double w) { return w; });
    if (weight_total == 0.0) {
        return 0.0;
    }
    double weighted_total = 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        weighted_total += weights[i] * values[i];
    }
    return weighted_total / weight_total;
}

double harmonic_mean(std::span<const double> values, double n) {
    // Zeros are skipped but still count in n.
    const double reciprocal_total =
        sum_in_order(values, [](double x) { return x == 0.0 ? 0.0 : 1.0 / x; });
    // For 0, 2 and 2 the total is 1 and n is 3, so the mean is 3. Reciprocals that cancel, as for
    // 1 and -1, give 0 as all zeros do.
    return reciprocal_total == 0.0 ? 0.0 : n / reciprocal_total;
}

double geometric_mean(std::span<const double> values, double n) {
    double log_total = 0.0;
    for (const double x : values) {
        if (x <= 0.0) {
            throw std::invalid_argument("geometric mean is only defined for positive values");
        }
        log_total += std::log(x);
    }
    return std::exp(log_total / n);
}

} // namespace

std::vector<double> fifo_window_buffer(const std::vector<double> &new_samples,
                                       std::size_t window_size, const std::string &fifo_id) {
    const std::scoped_lock lock(g_mutex);
    std::vector<double> &buffer = g_fifo_store[fifo_id];
    buffer.insert(buffer.end(), new_samples.begin(), new_samples.end());
    // The limit belongs to the call, not the window: 1, 2 plus 3, 4 under a limit of 3 leaves 2,
    // 3, 4, and a smaller limit next time drops more for good.
    if (window_size != 0 && buffer.size() > window_size) {
        buffer.erase(buffer.begin(),
                     buffer.begin() + static_cast<std::ptrdiff_t>(buffer.size() - window_size));
    }
    return buffer;
}

void reset_fifo(const std::string &fifo_id) {
    const std::scoped_lock lock(g_mutex);
    g_fifo_store.erase(fifo_id);
}

void reset_all_fifos() {
    const std::scoped_lock lock(g_mutex);
    g_fifo_store.clear();
}

double vector_sum(std::span<const double> values) {
    return sum_in_order(values, [](double x) { return x; });
}

double vector_sum(const std::vector<double> &values) {
    return vector_sum(std::span(values));
}

AverageResult average(std::span<const double> values, const std::string &method,
                      std::optional<std::span<const double>> weights) {
    if (values.empty()) {
        return {0.0, 0.0};
    }
    const double n = static_cast<double>(values.size());
    const std::string name = ascii_lower(method);

    double mean = 0.0;
    if (name == weighted_method && weights && weights->size() == values.size()) {
        mean = weighted_mean(values, *weights);
    } else if (name == harmonic_method) {
        mean = harmonic_mean(values, n);
    } else if (name == geometric_method) {
        mean = geometric_mean(values, n);
    } else {
        mean = arithmetic_mean(values, n);
    }

    // Deviations count equally even for the weighted mean, and the divisor is n, not n - 1: values
    // 1 and 3 with weights 1 and 3 have mean 2.5, squares 2.25 + 0.25 and error sqrt(2.5 / 2 / 2),
    // about 0.79.
    const double squared_deviations =
        sum_in_order(values, [mean](double x) { return (x - mean) * (x - mean); });
    return {mean, std::sqrt((squared_deviations / n) / n)};
}

AverageResult average(const std::vector<double> &values, const std::string &method,
                      const std::vector<double> *weights) {
    return average(std::span(values), method,
                   weights ? std::optional<std::span<const double>>(*weights) : std::nullopt);
}

} // namespace quorvel
