"""C++ DuckDB ops for quorvel (register_cpp_op via capsule)"""

# Nothing to call: importing the module registers "duckdb_checkpoint_cpp" and
# "duckdb_sql_cpp" with the host `keldrin`, which must be importable.
