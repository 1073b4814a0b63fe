// Floors for `make bench`: the least work that quorvel's results allow, as
// plain loops over the caller's memory (Python hands in the very buffer or
// list that quorvel reads). Each sum starts from 0.0 and adds in index order,
// as the results are specified to the last bit.
#include <Python.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#define FLOOR_EXPORT extern "C" __attribute__((visibility("default")))

// Declared before they are defined: each is exported, not a helper of this file.
FLOOR_EXPORT double in_order_sum(const double *values, std::size_t count);
FLOOR_EXPORT void mean_and_standard_error(const double *values, std::size_t count, double *result);
FLOOR_EXPORT double list_sum(PyObject *list);
FLOOR_EXPORT void list_mean_and_standard_error(PyObject *list, int geometric, double *scratch,
                                               double *result);
FLOOR_EXPORT int append_rows(void *appender, const double *values, std::size_t count,
                             std::int64_t sample_id, void *append_int64, void *append_double,
                             void *end_row);

namespace {

// The items ahead that are fetched into the cache, as quorvel fetches them:
// the floats of a long list lie wherever they were allocated.
constexpr Py_ssize_t prefetch_distance = 64;

// Each float of an exact list of exact floats, read in index order.
template <typename Visit>
void for_each_float(PyObject *list, Visit visit) {
    const Py_ssize_t count = PyList_GET_SIZE(list);
    PyObject *const *items = reinterpret_cast<PyListObject *>(list)->ob_item;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i + prefetch_distance < count) {
            __builtin_prefetch(items[i + prefetch_distance]);
        }
        visit(PyFloat_AS_DOUBLE(items[i]));
    }
}

} // namespace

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

// The sum of a list's floats: each read where it lies, once.
FLOOR_EXPORT double list_sum(PyObject *list) {
    double total = 0.0;
    for_each_float(list, [&](double x) { total += x; });
    return total;
}

// As mean_and_standard_error, reading each of a list's floats once: into the
// caller's `scratch` (room for them all), while they are added in order, or
// their logarithms for the geometric mean; the deviations are then taken from
// the scratch.
FLOOR_EXPORT void list_mean_and_standard_error(PyObject *list, int geometric, double *scratch,
                                               double *result) {
    const std::size_t count = static_cast<std::size_t>(PyList_GET_SIZE(list));
    const double n = static_cast<double>(count);
    double total = 0.0;
    double *next = scratch;
    if (geometric != 0) {
        for_each_float(list, [&](double x) {
            *next++ = x;
            total += std::log(x);
        });
    } else {
        for_each_float(list, [&](double x) {
            *next++ = x;
            total += x;
        });
    }
    const double mean = geometric != 0 ? std::exp(total / n) : total / n;
    double squares = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        squares += (scratch[i] - mean) * (scratch[i] - mean);
    }
    result[0] = mean;
    result[1] = std::sqrt((squares / n) / n);
}

// The rows of a checkpoint's data table through DuckDB's C appender, whose
// functions the caller hands in (this library does not link DuckDB): each
// value with its position and the sample id. 0, or the first failure's state.
FLOOR_EXPORT int append_rows(void *appender, const double *values, std::size_t count,
                             std::int64_t sample_id, void *append_int64, void *append_double,
                             void *end_row) {
    using append_int64_function = int (*)(void *, std::int64_t);
    using append_double_function = int (*)(void *, double);
    using end_row_function = int (*)(void *);
    const auto int64 = reinterpret_cast<append_int64_function>(append_int64);
    const auto real = reinterpret_cast<append_double_function>(append_double);
    const auto end = reinterpret_cast<end_row_function>(end_row);
    for (std::size_t idx = 0; idx < count; ++idx) {
        if (const int state = int64(appender, static_cast<std::int64_t>(idx)) |
                              real(appender, values[idx]) | int64(appender, sample_id) |
                              end(appender);
            state != 0) {
            return state;
        }
    }
    return 0;
}
