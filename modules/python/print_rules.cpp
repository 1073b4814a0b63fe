// Prints the rules of the native code that Python code needs too (the means
// of velmira.hpp, what the DuckDB ops write by database_rules.hpp) as the
// Python module quorvel._rules, into the file named by its argument. Run by
// the build: Python takes the rules from their one home instead of a copy.
#include "database_rules.hpp"
#include "velmira.hpp"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>
#include <string_view>

namespace {

namespace rules = quorvel::sarnovy::rules;

// A Python str literal of ASCII text; any other byte as an escape.
std::string literal(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            quoted += escape;
        } else {
            quoted += c;
        }
    }
    return quoted + '"';
}

// A Python tuple of the names.
std::string names(std::span<const std::string_view> items) {
    std::string tuple = "(";
    for (const std::string_view item : items) {
        tuple += literal(item) + ", ";
    }
    return tuple + ')';
}

// The texts of the rules, by the names Python gives them.
struct Text {
    std::string_view name;
    std::string_view value;
};

constexpr Text texts[] = {
    {"CHECKPOINT_OP", rules::checkpoint_op},
    {"SQL_OP", rules::sql_op},
    {"PIPELINE_STATE", rules::pipeline_state},
    {"PIPELINE_STATE_DDL", rules::pipeline_state_ddl},
    {"PIPELINE_STATE_INSERT", rules::pipeline_state_insert},
    {"DATA_TABLE_CREATE", rules::data_table_create},
    {"DATA_TABLE_COLUMNS", rules::data_table_columns},
    {"DATA_TABLE_PREFIX", rules::data_table_prefix},
    {"IDENTIFIER_BYTES", rules::identifier_bytes},
    {"IDENTIFIER_STAND_IN", {&rules::identifier_stand_in, 1}},
    {"EMPTY_IDENTIFIER", rules::empty_identifier},
    {"SQL_QUOTE", {&rules::sql_quote, 1}},
};

void print_rules(std::ostream &out) {
    out << "\"\"\"The rules of quorvel's native code that Python code needs too: the names of\n"
           "the means, what the DuckDB ops write into a file, and how the engine that\n"
           "checkpoints share is set. Printed by the build from their one home\n"
           "(core/velmira.hpp, modules/sarnovy/database_rules.hpp): change them there.\"\"\"\n\n";
    out << "AVERAGE_METHODS = " << names(quorvel::average_methods) << '\n';
    out << "DEFAULT_METHOD = " << literal(quorvel::arithmetic_method) << '\n';
    out << "WEIGHTED_METHODS = " << names(quorvel::weighted_methods) << '\n';
    out << "POSITIVE_ONLY_METHODS = " << names(quorvel::positive_only_methods) << "\n\n";
    for (const Text &text : texts) {
        out << text.name << " = " << literal(text.value) << '\n';
    }
    out << "\nENGINE_SETTINGS = {\n";
    for (const rules::EngineSetting &setting : rules::engine_settings) {
        out << "    " << literal(setting.name) << ": "
            << (setting.boolean ? (setting.value != 0 ? "True" : "False")
                                : std::to_string(setting.value))
            << ",\n";
    }
    out << "}\nENGINE_PRAGMAS = (";
    for (const std::string_view pragma : rules::engine_pragmas) {
        out << literal(pragma) << ',';
    }
    out << ")\n\n";
    out << "WAL_BYTES_PER_TABLE = " << rules::wal_bytes_per_table << '\n';
    out << "WAL_BYTES_PER_ROW = " << rules::wal_bytes_per_row << '\n';
    out << "ATTACHMENTS_PER_ENGINE = " << rules::attachments_per_engine << '\n';
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: print_rules OUTPUT.py\n";
        return 2;
    }
    std::ofstream out(argv[1]);
    print_rules(out);
    out.close();
    if (!out) {
        std::cerr << "print_rules: cannot write " << argv[1] << '\n';
        return 1;
    }
    return 0;
}
