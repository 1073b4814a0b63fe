#include "sealed_metadata.hpp"

#include <duckdb/main/attached_database.hpp>
#include <duckdb/main/client_context.hpp>
#include <duckdb/main/database_manager.hpp>
#include <duckdb/storage/block_manager.hpp>
#include <duckdb/storage/metadata/metadata_manager.hpp>
#include <duckdb/storage/storage_manager.hpp>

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

} // namespace

void seal_metadata(duckdb::Connection &connection) {
    duckdb::ClientContext &context = *connection.context;
    const std::string &name = duckdb::DatabaseManager::GetDefaultDatabase(context);
    const duckdb::shared_ptr<duckdb::AttachedDatabase> database =
        duckdb::DatabaseManager::Get(context).GetDatabase(name);
    if (!database || database->IsSystem() || !database->GetCatalog().IsDuckCatalog()) {
        return;
    }
    duckdb::StorageManager &storage = database->GetStorageManager();
    if (storage.InMemory()) {
        return;
    }
    MetadataSeal::seal(storage.GetBlockManager().GetMetadataManager());
}

} // namespace quorvel::sarnovy
