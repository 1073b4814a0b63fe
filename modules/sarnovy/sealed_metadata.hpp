// Checkpoints that never write a block which the file's newest header needs.
//
// DuckDB keeps its metadata in 256 KiB blocks of 64 parts each, and a
// checkpoint writes its new metadata into the free parts of blocks that
// already hold the metadata of the file's newest header: it writes the whole
// block again, in place, before it writes the new header. A kill stops a
// buffered write at any page, so that block is left with neither its old
// checksum nor its new one, and no header can be read any more: the file is
// lost to every reader. Sealing the file's metadata blocks first makes the
// checkpoint put its metadata into blocks that no header uses; the parts it
// could not use are free again at its header, as DuckDB would have freed them.
// The file's format does not change.
//
// A sealed block is not filled again while it holds any part that the newest
// header needs. DuckDB keeps the stored deletes of a row group that did not
// change in the part they are in, so each such part would hold its block for
// as long as its table lives; a fold of the ops writes them afresh instead,
// which frees the old parts at its header, as DuckDB frees the rest.
//
// Invariant: every checkpoint that this package runs on an existing file is
// sealed just before it, so that one in the same attachment cannot unseal the
// next. DuckDB clients of users' own are beyond reach.
#pragma once

#include <duckdb.hpp>

namespace quorvel::sarnovy {

// False in a build without the seal (QUORVEL_UNSEALED, for a DuckDB release
// that it was not checked on: cmake/sealed_duckdb.cmake), in which the
// functions below do nothing.
extern const bool folds_sealed;

// Seals the metadata blocks of the connection's current database (a file,
// not memory) until its next checkpoint.
void seal_metadata(duckdb::Connection &connection);

// The same, just before a fold: the fold also writes the stored deletes of
// every table afresh (which reads them, as a scan would).
void seal_metadata_for_fold(duckdb::Connection &connection);

} // namespace quorvel::sarnovy
