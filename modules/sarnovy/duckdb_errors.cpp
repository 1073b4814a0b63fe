#include "duckdb_errors.hpp"

#include <string>

namespace quorvel::sarnovy {
namespace {

// Both are IO errors, among many others of that type.
constexpr std::string_view lock_conflict_text = "Could not set lock on file";
constexpr std::string_view too_new_text = "Trying to read a database file with version number";
constexpr std::string_view commit_failure = "Failed to commit: ";

// What a user can do about a file that this DuckDB cannot read.
std::string too_new_advice() {
    const std::string version = duckdb::DuckDB::LibraryVersion();
    return "\nquorvel runs DuckDB " + version + ", which reads the files of DuckDB " + version +
           " and older. Make the file with storage_compatibility_version '" + version +
           "' (for example ATTACH 'file.duckdb' (STORAGE_VERSION '" + version +
           "')), or build quorvel against a newer DuckDB (docs/duckdb.md in quorvel's "
           "repository).";
}

// DuckDB adds the query's "LINE n: …" context to a parser error at two levels
// of one call; people need it once.
std::string with_context_once(std::string text) {
    constexpr std::string_view context = "\n\nLINE ";
    const auto first = text.find(context);
    const auto second = first == std::string::npos ? first : text.find(context, first + 1);
    if (second != std::string::npos && std::string_view(text).substr(first, second - first) ==
                                           std::string_view(text).substr(second)) {
        text.erase(second);
    }
    return text;
}

} // namespace

Fault fault_of(const duckdb::ErrorData &error) {
    std::string_view text = error.RawMessage();
    // A commit's IO error comes as a transaction error that quotes it.
    if (error.Type() == duckdb::ExceptionType::TRANSACTION && text.starts_with(commit_failure)) {
        text.remove_prefix(commit_failure.size());
    } else if (error.Type() != duckdb::ExceptionType::IO) {
        return Fault::other;
    }
    if (text.starts_with(lock_conflict_text)) {
        return Fault::lock_conflict;
    }
    return text.starts_with(too_new_text) ? Fault::file_too_new : Fault::other;
}

void throw_duckdb_error(const duckdb::ErrorData &error) {
    if (error.Type() != duckdb::ExceptionType::IO) {
        error.Throw();
    }
    std::string message = error.RawMessage();
    if (fault_of(error) == Fault::file_too_new) {
        message += too_new_advice();
    }
    throw duckdb::IOException(message, error.ExtraInfo());
}

void throw_if_error(duckdb::QueryResult &result) {
    if (result.HasError()) {
        throw_duckdb_error(result.GetErrorObject());
    }
}

std::runtime_error op_failure(std::string_view op, const duckdb::ErrorData &error) {
    return std::runtime_error(std::string(op) + " failed: " + with_context_once(error.Message()));
}

} // namespace quorvel::sarnovy
