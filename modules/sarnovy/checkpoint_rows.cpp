#include "checkpoint_rows.hpp"

#include "database_rules.hpp"
#include "duckdb_errors.hpp"

#include <duckdb/catalog/catalog.hpp>
#include <duckdb/catalog/catalog_entry.hpp>
#include <duckdb/main/client_context.hpp>

#include <cstddef>

namespace quorvel::sarnovy {
namespace {

namespace rules = quorvel::sarnovy::rules;

// DuckDB's exception from a transaction call, in the words of a failed
// statement; a lock conflict stays DuckDB's.
template <typename Call>
void transaction_call(Call &&call, std::string_view op) {
    try {
        call();
    } catch (const duckdb::Exception &error) {
        const duckdb::ErrorData data(error);
        if (fault_of(data) == Fault::lock_conflict) {
            throw;
        }
        throw op_failure(op, data);
    }
}

// Rolls back unless committed, so a failed checkpoint leaves nothing of its own behind.
class Transaction {
  public:
    Transaction(duckdb::Connection &connection, std::string_view op)
        : connection_(connection), op_(op) {
        transaction_call([&] { connection_.BeginTransaction(); }, op_);
    }
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    ~Transaction() {
        if (!committed_) {
            try {
                connection_.Rollback();
            } catch (...) { // closing the connection rolls back as well
            }
        }
    }
    void commit() {
        transaction_call([&] { connection_.Commit(); }, op_);
        committed_ = true;
    }

  private:
    duckdb::Connection &connection_;
    std::string_view op_;
    bool committed_ = false;
};

void execute(duckdb::Connection &connection, const std::string &sql, std::string_view op) {
    throw_if_failed(*connection.Query(sql), op);
}

// Whether the open transaction sees a table of that name in the current
// database: its CREATE TABLE IF NOT EXISTS would do nothing, and parsing it
// costs more than the lookup. Anything else (a view of that name, a failed
// lookup) is left to the statement and its own error.
bool has_table(duckdb::Connection &connection, const std::string &table) {
    bool found = false;
    connection.context->RunFunctionInTransaction([&] {
        try {
            const auto entry = duckdb::Catalog::GetEntry(
                *connection.context, "", DEFAULT_SCHEMA,
                duckdb::EntryLookupInfo(duckdb::CatalogType::TABLE_ENTRY, table),
                duckdb::OnEntryNotFound::RETURN_NULL);
            found = entry && entry->type == duckdb::CatalogType::TABLE_ENTRY;
        } catch (...) { // a failure here would spoil the transaction
        }
    });
    return found;
}

void create_unless_there(duckdb::Connection &connection, const std::string &table,
                         const std::string &ddl, std::string_view op) {
    if (!has_table(connection, table)) {
        execute(connection, ddl, op);
    }
}

// One row per sample: its position in this call's samples, the sample, the sample id or NULL.
void append_samples(duckdb::Connection &connection, const Checkpoint &checkpoint) {
    duckdb::Appender appender(connection, checkpoint.table);
    for (std::size_t idx = 0; idx < checkpoint.samples.size(); ++idx) {
        appender.BeginRow();
        appender.Append(static_cast<std::int64_t>(idx));
        appender.Append(checkpoint.samples[idx]);
        if (checkpoint.sample_id) {
            appender.Append(*checkpoint.sample_id);
        } else {
            appender.Append(nullptr);
        }
        appender.EndRow();
    }
    appender.Close();
}

} // namespace

void write_checkpoint(duckdb::Connection &connection, const Checkpoint &checkpoint,
                      std::string_view op) {
    Transaction transaction(connection, op);
    create_unless_there(connection, checkpoint.table,
                        std::string(rules::data_table_create) + checkpoint.table +
                            std::string(rules::data_table_columns),
                        op);
    try {
        append_samples(connection, checkpoint);
    } catch (const duckdb::Exception &error) {
        throw op_failure(op, duckdb::ErrorData(error));
    }
    create_unless_there(connection, std::string(rules::pipeline_state),
                        std::string(rules::pipeline_state_ddl), op);
    const auto insert = connection.Prepare(std::string(rules::pipeline_state_insert));
    throw_if_failed(*insert, op);
    throw_if_failed(*insert->Execute(duckdb::Value(checkpoint.run_id),
                                     duckdb::Value(checkpoint.step), duckdb::Value(checkpoint.path),
                                     duckdb::Value(checkpoint.table),
                                     duckdb::Value(checkpoint.payload_json)),
                    op);
    transaction.commit();
}

} // namespace quorvel::sarnovy
