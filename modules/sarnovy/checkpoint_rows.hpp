// What a checkpoint puts in its file: the step's data table with one row per
// sample, and its pipeline_state row, in one transaction.
#pragma once

#include <duckdb.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sarnovy {

struct Checkpoint {
    std::string run_id;
    std::string step;
    std::string path;
    std::string table;
    std::string payload_json;
    std::optional<std::int64_t> sample_id;
    std::vector<double> samples;
};

// The data table, its rows and the pipeline_state row: all of them or none.
// A failed statement throws "<op> failed: …"; a lock conflict at the commit
// stays DuckDB's, so that the call waits its turn.
void write_checkpoint(duckdb::Connection &connection, const Checkpoint &checkpoint,
                      std::string_view op);

} // namespace quorvel::sarnovy
