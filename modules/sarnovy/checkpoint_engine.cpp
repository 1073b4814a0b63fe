#include "checkpoint_engine.hpp"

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
#include <utility>

namespace quorvel::sarnovy {
namespace {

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
// those in the table's last, open row group. Both measured on DuckDB 1.4.4 by
// the bench (B8): the replay time of a WAL byte against the fold time of a
// file of 1,000 and 3,000 tables of 250 rows, and of one table of growing
// length. quorvel._database holds the same figures for the bench and tests.
constexpr double wal_bytes_per_table = 6144;
constexpr double wal_bytes_per_row = 10;

// DuckDB 1.4's buffer pool keeps a few hundred bytes of bookkeeping for every
// call on an attached file (eviction queue entries, among others) until its
// instance goes: a fresh engine after this many keeps memory flat, for one
// instance build (some 10 to 20 ms) per so many calls. Measured on 1.4.4 by
// the leak test over 12,000 calls.
constexpr std::uint64_t attachments_per_engine = 100;

// Its connection too lives as long as it: opening one costs as much as a
// statement. The op's SQL leaves nothing on it (USE memory at the end).
struct Engine {
    duckdb::DuckDB *db = nullptr;
    duckdb::Connection *connection = nullptr;
    pid_t pid = 0;
    std::uint64_t attachments = 0;
};

Engine g_engine;

duckdb::DuckDB *new_engine() {
    duckdb::DBConfig config;
    config.SetOptionByName("threads", duckdb::Value::BIGINT(1));
    // A path is a file to open, never code to fetch.
    config.SetOptionByName("autoinstall_known_extensions", duckdb::Value::BOOLEAN(false));
    config.SetOptionByName("autoload_known_extensions", duckdb::Value::BOOLEAN(false));
    config.options.checkpoint_on_shutdown = false;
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
    if (g_engine.db != nullptr && (g_engine.attachments >= attachments_per_engine ||
                                   duckdb::ValidChecker::IsInvalidated(*g_engine.db->instance))) {
        drop_engine();
    }
    if (g_engine.db == nullptr) {
        duckdb::DuckDB *const db = new_engine();
        g_engine = {db, new duckdb::Connection(*db), ::getpid(), 0};
    }
    return *g_engine.connection;
}

std::string sql_literal(const std::string &text) {
    std::string literal = "'";
    for (const char c : text) {
        literal += c;
        if (c == '\'') {
            literal += '\'';
        }
    }
    return literal + "'";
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
        const auto wal = static_cast<double>(wal_size(path));
        const double growth = std::max(wal - static_cast<double>(wal_before), 1.0);
        // A fold costs at least one table's share: below that, no need to ask.
        if (wal * wal >= 2 * growth * wal_bytes_per_table &&
            wal * wal >= 2 * growth * fold_cost(connection, table)) {
            // A failed fold leaves the WAL whole: every client replays it, and a
            // later call folds it. An engine the failure spoiled goes at the next call.
            seal_metadata(connection);
            static_cast<void>(connection.Query("CHECKPOINT"));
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
