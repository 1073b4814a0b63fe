#include "checkpoint_engine.hpp"

#include "database_rules.hpp"
#include "duckdb_errors.hpp"
#include "sealed_metadata.hpp"

#include <duckdb/catalog/catalog.hpp>
#include <duckdb/catalog/catalog_entry/schema_catalog_entry.hpp>
#include <duckdb/catalog/catalog_entry/table_catalog_entry.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/main/valid_checker.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace quorvel::sarnovy {
namespace {

namespace rules = quorvel::sarnovy::rules;

// Building a DuckDB instance costs far more than a checkpoint, so checkpoints
// share one in-memory engine per process and attach the file for the call
// alone. The op's SQL is its own: nothing of a call stays in the engine. One
// thread: no idle DuckDB threads stay in the process.
//
// Folding a checkpoint's commit into the file (DuckDB's CHECKPOINT) writes
// the whole catalog again and rewrites the row group that the rows went into,
// so folding on every call makes a file with many tables, or a long table,
// slow to write. Commits stay in the file's WAL instead, which every DuckDB
// client replays when it opens the file, until replaying the WAL at each
// attach has cost about as much as a fold: with a WAL of W bytes that grows by
// w per call, that is when W * W >= 2 * w * F, F being the fold's cost in WAL
// bytes whose replay costs the same. The average cost per call is then least,
// and DuckDB folds a WAL of 16 MiB in any case.
//
// F = tables * wal_bytes_per_table + rows * wal_bytes_per_row, rows being
// those in the table's last, open row group (database_rules.hpp).
using rules::wal_bytes_per_row;
using rules::wal_bytes_per_table;

// Its connection too lives as long as it: opening one costs as much as a
// statement. The op's SQL leaves nothing on it (USE memory at the end).
struct Engine {
    duckdb::DuckDB *db = nullptr;
    duckdb::Connection *connection = nullptr;
    pid_t pid = 0;
    std::uint64_t attachments = 0;
};

Engine g_engine;

// The WAL's size at each file's last failed fold. A fold fails on a full disk,
// and in DuckDB 1.4 its failure spoils the engine, which the next call builds
// again: trying at every call would cost each call that rebuild and a fold
// that fails. So the next try waits until the WAL has doubled, as commits
// since the failure make it grow; a fold that gets through clears the entry.
std::unordered_map<std::string, std::uintmax_t> g_failed_folds;

bool backing_off(const std::string &path, std::uintmax_t wal) {
    const auto failed = g_failed_folds.find(path);
    return failed != g_failed_folds.end() && wal < 2 * failed->second;
}

duckdb::DuckDB *new_engine() {
    duckdb::DBConfig config;
    for (const rules::EngineSetting &setting : rules::engine_settings) {
        config.SetOptionByName(std::string(setting.name),
                               setting.boolean ? duckdb::Value::BOOLEAN(setting.value != 0)
                                               : duckdb::Value::BIGINT(setting.value));
    }
    return new duckdb::DuckDB(nullptr, &config);
}

// After a failed detach the engine may still hold the file: dropping it lets go.
void drop_engine() noexcept {
    delete std::exchange(g_engine.connection, nullptr);
    delete std::exchange(g_engine.db, nullptr);
}

duckdb::Connection &engine() {
    if (g_engine.db != nullptr && g_engine.pid != ::getpid()) {
        g_engine = {}; // the parent's: see the top of the header
    }
    if (g_engine.db != nullptr && (g_engine.attachments >= rules::attachments_per_engine ||
                                   duckdb::ValidChecker::IsInvalidated(*g_engine.db->instance))) {
        drop_engine();
    }
    if (g_engine.db == nullptr) {
        std::unique_ptr<duckdb::DuckDB> db(new_engine());
        auto connection = std::make_unique<duckdb::Connection>(*db);
        for (const std::string_view pragma : rules::engine_pragmas) {
            throw_if_error(*connection->Query(std::string(pragma)));
        }
        g_engine = {db.release(), connection.release(), ::getpid(), 0};
    }
    return *g_engine.connection;
}

std::string sql_literal(const std::string &text) {
    std::string literal(1, rules::sql_quote);
    for (const char c : text) {
        literal += c;
        if (c == rules::sql_quote) {
            literal += rules::sql_quote;
        }
    }
    return literal + rules::sql_quote;
}

// TYPE DUCKDB: the path names a file, whatever prefix it starts with.
std::string attach_statement(const std::string &path, const std::string &alias) {
    return "ATTACH " + sql_literal(path) + " AS " + alias + " (TYPE DUCKDB)";
}

bool detach(duckdb::Connection &connection, const std::string &alias) noexcept {
    try {
        return !connection.Query("USE memory")->HasError() &&
               !connection.Query("DETACH " + alias)->HasError();
    } catch (...) {
        return false;
    }
}

// What a fold of the attached file would cost, in WAL bytes. Read from the
// catalog: a query on duckdb_tables() renders every table's SQL, and costs
// more than the rest of the rule.
double fold_cost(duckdb::Connection &connection, const std::string &table) {
    double tables = 0;
    double open_rows = 0;
    duckdb::ClientContext &context = *connection.context;
    context.RunFunctionInTransaction([&] {
        duckdb::Catalog::GetCatalog(context, "")
            .ScanSchemas(context, [&](duckdb::SchemaCatalogEntry &schema) {
                schema.Scan(
                    context, duckdb::CatalogType::TABLE_ENTRY, [&](duckdb::CatalogEntry &entry) {
                        ++tables;
                        if (entry.name != table) {
                            return;
                        }
                        const duckdb::TableStorageInfo storage =
                            entry.Cast<duckdb::TableCatalogEntry>().GetStorageInfo(context);
                        if (storage.cardinality.IsValid()) {
                            open_rows = std::max(
                                open_rows, static_cast<double>(storage.cardinality.GetIndex() %
                                                               DEFAULT_ROW_GROUP_SIZE));
                        }
                    });
            });
    });
    return tables * wal_bytes_per_table + open_rows * wal_bytes_per_row;
}

} // namespace

std::uintmax_t wal_size(const std::string &path) {
    struct stat status{};
    return ::stat((path + ".wal").c_str(), &status) == 0
               ? static_cast<std::uintmax_t>(status.st_size)
               : 0;
}

void fold_wal_when_due(duckdb::Connection &connection, const std::string &path,
                       const std::string &table, std::uintmax_t wal_before) noexcept {
    try {
        const std::uintmax_t wal_bytes = wal_size(path);
        const auto wal = static_cast<double>(wal_bytes);
        const double growth = std::max(wal - static_cast<double>(wal_before), 1.0);
        // A fold costs at least one table's share: below that, no need to ask.
        if (backing_off(path, wal_bytes) || wal * wal < 2 * growth * wal_bytes_per_table ||
            wal * wal < 2 * growth * fold_cost(connection, table)) {
            return;
        }
        // A failed fold leaves the WAL whole: every client replays it, and a
        // later call folds it. An engine the failure spoiled goes at the next call.
        seal_metadata_for_fold(connection);
        if (connection.Query("CHECKPOINT")->HasError()) {
            g_failed_folds[path] = wal_bytes;
        } else {
            g_failed_folds.erase(path);
        }
    } catch (...) { // the commit has landed: nothing here may undo that
    }
}

void attached_to_engine(const std::string &path, const DatabaseWork &work) {
    std::exception_ptr failure;
    bool detached = false;
    {
        duckdb::Connection &connection = engine();
        const std::string alias = "checkpoint_file_" + std::to_string(++g_engine.attachments);
        throw_if_error(*connection.Query(attach_statement(path, alias)));
        try {
            throw_if_error(*connection.Query("USE " + alias));
            // DuckDB checkpoints on its own at a commit that takes the WAL past its limit.
            seal_metadata(connection);
            work(connection);
        } catch (...) {
            failure = std::current_exception();
        }
        detached = detach(connection, alias);
    }
    if (!detached) {
        drop_engine();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

} // namespace quorvel::sarnovy
