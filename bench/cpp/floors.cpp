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

// The functions of DuckDB's C API that a checkpoint calls, handed in by the
// caller (this library does not link DuckDB). Handles are pointers; a state is
// 0 on success.
struct DuckdbApi {
    int (*query)(void *connection, const char *sql, void *result);
    int (*appender_create)(void *connection, const char *schema, const char *table,
                           void **appender);
    int (*appender_destroy)(void **appender);
    void *append_int64;
    void *append_double;
    void *end_row;
    int (*prepare)(void *connection, const char *sql, void **statement);
    int (*bind_varchar)(void *statement, std::uint64_t index, const char *text);
    int (*execute_prepared)(void *statement, void *result);
    void (*destroy_prepare)(void **statement);
};

// One checkpoint's statements and data, as the caller laid them out.
struct CheckpointWork {
    const char *const *opening; // e.g. ATTACH, USE, BEGIN, the data table
    std::size_t opening_count;
    const char *table;
    const double *values;
    std::size_t count;
    std::int64_t sample_id;
    const char *create_state;
    const char *insert_state;
    const char *const *state_row; // the insert's parameters, as texts
    std::size_t state_columns;
    const char *const *closing; // e.g. COMMIT, USE memory, DETACH
    std::size_t closing_count;
};

FLOOR_EXPORT int checkpoint_statements(const DuckdbApi *api, void *connection,
                                       const CheckpointWork *work);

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

int run_all(const DuckdbApi &api, void *connection, const char *const *statements,
            std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (const int state = api.query(connection, statements[i], nullptr); state != 0) {
            return state;
        }
    }
    return 0;
}

int append_data(const DuckdbApi &api, void *connection, const CheckpointWork &work) {
    void *appender = nullptr;
    const int created = api.appender_create(connection, nullptr, work.table, &appender);
    const int appended = created != 0
                             ? created
                             : append_rows(appender, work.values, work.count, work.sample_id,
                                           api.append_int64, api.append_double, api.end_row);
    // Destroying the appender flushes its rows; it is destroyed even after a failure.
    return appended | api.appender_destroy(&appender);
}

int insert_state_row(const DuckdbApi &api, void *connection, const CheckpointWork &work) {
    void *statement = nullptr;
    int state = api.prepare(connection, work.insert_state, &statement);
    for (std::size_t i = 0; state == 0 && i < work.state_columns; ++i) {
        state = api.bind_varchar(statement, i + 1, work.state_row[i]);
    }
    if (state == 0) {
        state = api.execute_prepared(statement, nullptr);
    }
    api.destroy_prepare(&statement);
    return state;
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

// One checkpoint, every call made from here: the opening statements, the
// rows through an appender, the state table and its row, the closing
// statements. 0, or the step that failed (1 to 5); the caller then owns the
// cleanup.
FLOOR_EXPORT int checkpoint_statements(const DuckdbApi *api, void *connection,
                                       const CheckpointWork *work) {
    if (run_all(*api, connection, work->opening, work->opening_count) != 0) {
        return 1;
    }
    if (append_data(*api, connection, *work) != 0) {
        return 2;
    }
    if (api->query(connection, work->create_state, nullptr) != 0) {
        return 3;
    }
    if (insert_state_row(*api, connection, *work) != 0) {
        return 4;
    }
    return run_all(*api, connection, work->closing, work->closing_count) != 0 ? 5 : 0;
}
