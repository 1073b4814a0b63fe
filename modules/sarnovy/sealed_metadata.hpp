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
// Invariant: every checkpoint that this package runs on an existing file is
// sealed just before it, so that one in the same attachment cannot unseal the
// next. DuckDB clients of users' own are beyond reach.
#pragma once

#include <duckdb.hpp>

namespace quorvel::sarnovy {

// Seals the metadata blocks of the connection's current database (a file,
// not memory) until its next checkpoint.
void seal_metadata(duckdb::Connection &connection);

} // namespace quorvel::sarnovy
