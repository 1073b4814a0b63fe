"""C++ keldrin ops for quorvel (register_cpp_op via capsule)"""

# Nothing to call: importing the module registers "fifo_window_buffer",
# "average" and "csv_sink" with the host `keldrin`, which must be importable.
