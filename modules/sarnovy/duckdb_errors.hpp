// The one place that reads DuckDB's errors: what kind of fault an error is,
// and in which words it reaches the caller. By ExceptionType where DuckDB's
// type tells the faults apart, by its text only where it does not.
#pragma once

#include <duckdb.hpp>

#include <stdexcept>
#include <string_view>

namespace quorvel::sarnovy {

enum class Fault {
    lock_conflict, // another process holds the file: worth waiting for
    file_too_new,  // made by a newer DuckDB than this one reads
    other,
};

Fault fault_of(const duckdb::ErrorData &error);

// DuckDB's own exception for `error`, of the type opening a file throws for
// an IO error; a file made by a newer DuckDB also learns what to do.
[[noreturn]] void throw_duckdb_error(const duckdb::ErrorData &error);

// The error of a failed result as DuckDB's own exception; nothing on success.
void throw_if_error(duckdb::QueryResult &result);

// Runs `call`, giving DuckDB's exceptions what to do, as throw_duckdb_error does.
template <typename Call>
void with_advice(Call &&call) {
    try {
        call();
    } catch (const duckdb::Exception &error) {
        if (const duckdb::ErrorData data(error); fault_of(data) == Fault::file_too_new) {
            throw_duckdb_error(data);
        }
        throw;
    }
}

// "<op> failed: " and DuckDB's message, the query's context once.
std::runtime_error op_failure(std::string_view op, const duckdb::ErrorData &error);

// A failed statement or prepared statement as op_failure.
template <typename Result>
void throw_if_failed(Result &result, std::string_view op) {
    if (result.HasError()) {
        throw op_failure(op, result.GetErrorObject());
    }
}

} // namespace quorvel::sarnovy
