// Floors for `make bench`: the least work that quorvel's results allow, as
// plain loops over the caller's memory (Python hands in the very buffer that
// quorvel reads). Each sum starts from 0.0 and adds in index order, as the
// results are specified to the last bit.
#include <cmath>
#include <cstddef>

#define FLOOR_EXPORT extern "C" __attribute__((visibility("default")))

// Declared before they are defined: each is exported, not a helper of this file.
FLOOR_EXPORT double in_order_sum(const double *values, std::size_t count);
FLOOR_EXPORT void mean_and_standard_error(const double *values, std::size_t count, double *result);

FLOOR_EXPORT double in_order_sum(const double *values, std::size_t count) {
    double total = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        total += values[i];
    }
    return total;
}

// The arithmetic mean, then the squared deviations from it: result[0] is the
// mean, result[1] its standard error sqrt((S / n) / n).
FLOOR_EXPORT void mean_and_standard_error(const double *values, std::size_t count, double *result) {
    const double n = static_cast<double>(count);
    const double mean = in_order_sum(values, count) / n;
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        squares += (values[i] - mean) * (values[i] - mean);
    }
    result[0] = mean;
    result[1] = std::sqrt((squares / n) / n);
}
