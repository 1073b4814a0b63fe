// The build without the seal: the ops fold as DuckDB does, and nothing here
// depends on DuckDB's internals, which a release not checked may lay out otherwise.
#include "sealed_metadata.hpp"

namespace quorvel::sarnovy {

const bool folds_sealed = false;

void seal_metadata(duckdb::Connection & /*connection*/) {}

void seal_metadata_for_fold(duckdb::Connection & /*connection*/) {}

} // namespace quorvel::sarnovy
