#include "sealed_metadata.hpp"

#include <duckdb/catalog/catalog_entry/schema_catalog_entry.hpp>
#include <duckdb/catalog/catalog_entry/table_catalog_entry.hpp>
#include <duckdb/catalog/duck_catalog.hpp>
#include <duckdb/main/attached_database.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/main/database_manager.hpp>
#include <duckdb/storage/block_manager.hpp>
#include <duckdb/storage/data_table.hpp>
#include <duckdb/storage/metadata/metadata_manager.hpp>
#include <duckdb/storage/storage_manager.hpp>
#include <duckdb/storage/table/row_group.hpp>
#include <duckdb/storage/table/row_group_collection.hpp>
#include <duckdb/storage/table/row_version_manager.hpp>

#include <cstdint>
#include <mutex>

namespace quorvel::sarnovy {
namespace {

// DuckDB has no setting for it: its metadata manager's free parts are
// protected members, reached through pointers to members of a subclass.
class MetadataSeal : public duckdb::MetadataManager {
  public:
    // The free parts of every block on disk count as written by the last
    // checkpoint: the next one frees them at its header and uses none.
    static void seal(duckdb::MetadataManager &manager) {
        const std::lock_guard guard(manager.*(&MetadataSeal::block_lock));
        auto &modified = manager.*(&MetadataSeal::modified_blocks);
        for (auto &[id, block] : manager.*(&MetadataSeal::blocks)) {
            // A block not yet on disk holds nothing that a header needs.
            if (block.free_blocks.empty() || block.block->BlockId() >= MAXIMUM_BLOCK) {
                continue;
            }
            modified[id] |= block.FreeBlocksToInteger();
            block.free_blocks.clear();
        }
    }
};

// The deletes of a row group are private to DuckDB's storage. An explicit
// instantiation names private members without an access check: the one way
// that C++ allows to reach them.
template <typename Tag, typename Tag::type member>
struct Reach {
    friend typename Tag::type reached(Tag /*unused*/) { return member; }
};

struct RowGroupsOfTable {
    using type = duckdb::shared_ptr<duckdb::RowGroupCollection> duckdb::DataTable::*;
    friend type reached(RowGroupsOfTable);
};
template struct Reach<RowGroupsOfTable, &duckdb::DataTable::row_groups>;

struct DeletesOfRowGroup {
    using type = duckdb::optional_ptr<duckdb::RowVersionManager> (duckdb::RowGroup::*)();
    friend type reached(DeletesOfRowGroup);
};
template struct Reach<DeletesOfRowGroup, &duckdb::RowGroup::GetVersionInfo>;

struct DeletesLock {
    using type = duckdb::mutex duckdb::RowVersionManager::*;
    friend type reached(DeletesLock);
};
template struct Reach<DeletesLock, &duckdb::RowVersionManager::version_lock>;

struct DeletesUnwritten {
    using type = bool duckdb::RowVersionManager::*;
    friend type reached(DeletesUnwritten);
};
template struct Reach<DeletesUnwritten, &duckdb::RowVersionManager::has_unserialized_changes>;

// DuckDB's checkpoint keeps the stored deletes of a row group that did not
// change where they are: the part that holds them stays in use, and so its
// block stays sealed, for as long as the table lives. A fold that writes them
// afresh frees the old parts at its header, and a block left wholly free is
// free for any later write.
void rewrite_deletes(duckdb::DataTable &table) {
    duckdb::RowGroupCollection &row_groups = *(table.*reached(RowGroupsOfTable{}));
    for (std::int64_t index = 0;; ++index) {
        duckdb::RowGroup *const row_group = row_groups.GetRowGroup(index);
        if (row_group == nullptr) {
            return;
        }
        // Reads the stored deletes, as a delete in the row group would.
        duckdb::RowVersionManager *const deletes =
            (row_group->*reached(DeletesOfRowGroup{}))().get();
        if (deletes != nullptr) {
            const std::lock_guard guard(deletes->*reached(DeletesLock{}));
            deletes->*reached(DeletesUnwritten{}) = true;
        }
    }
}

// The tables that a checkpoint writes, as DuckDB's checkpoint finds them.
void rewrite_all_deletes(duckdb::AttachedDatabase &database) {
    auto &catalog = database.GetCatalog().Cast<duckdb::DuckCatalog>();
    catalog.ScanSchemas([](duckdb::SchemaCatalogEntry &schema) {
        schema.Scan(duckdb::CatalogType::TABLE_ENTRY, [](duckdb::CatalogEntry &entry) {
            if (entry.internal || entry.type != duckdb::CatalogType::TABLE_ENTRY) {
                return;
            }
            auto &table = entry.Cast<duckdb::TableCatalogEntry>();
            if (table.IsDuckTable()) {
                rewrite_deletes(table.GetStorage());
            }
        });
    });
}

// The connection's current database, if it is a DuckDB file.
duckdb::shared_ptr<duckdb::AttachedDatabase> database_file(duckdb::Connection &connection) {
    duckdb::ClientContext &context = *connection.context;
    const std::string &name = duckdb::DatabaseManager::GetDefaultDatabase(context);
    duckdb::shared_ptr<duckdb::AttachedDatabase> database =
        duckdb::DatabaseManager::Get(context).GetDatabase(name);
    if (!database || database->IsSystem() || !database->GetCatalog().IsDuckCatalog() ||
        database->GetStorageManager().InMemory()) {
        return nullptr;
    }
    return database;
}

duckdb::MetadataManager &metadata_of(duckdb::AttachedDatabase &database) {
    return database.GetStorageManager().GetBlockManager().GetMetadataManager();
}

} // namespace

const bool folds_sealed = true;

void seal_metadata(duckdb::Connection &connection) {
    if (const auto database = database_file(connection)) {
        MetadataSeal::seal(metadata_of(*database));
    }
}

void seal_metadata_for_fold(duckdb::Connection &connection) {
    if (const auto database = database_file(connection)) {
        // DuckDB folds only a WAL that holds something.
        if (database->GetStorageManager().GetWALSize() > 0) {
            rewrite_all_deletes(*database);
        }
        MetadataSeal::seal(metadata_of(*database));
    }
}

} // namespace quorvel::sarnovy
