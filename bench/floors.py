"""The floors: the least work that quorvel's results allow, each timed beside the case it
bounds. The arithmetic runs in plain C++ loops (bench/cpp, built by `make bench`) over the
very memory that quorvel reads, a buffer or the floats of a list; the CSV append is the
bare file-system calls of the locked append, made from Python."""

import array
import ctypes
import fcntl
import itertools
import os
import stat
import types

from quorvel._database import ENGINE_PRAGMAS, ENGINE_SETTINGS, sql_literal

# Read as well as write: the last byte is read back (pread of a write-only descriptor
# fails with EBADF).
APPEND_FLAGS = os.O_RDWR | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC | os.O_NONBLOCK


class Loops:
    """The C++ loops of the floor library, called on a buffer's address or on a list of
    floats (with the interpreter lock held, as quorvel holds it)."""

    def __init__(self, path):
        library = ctypes.PyDLL(os.fspath(path))
        self._sum = library.in_order_sum
        self._sum.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
        self._sum.restype = ctypes.c_double
        self._average = library.mean_and_standard_error
        self._average.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
        self._average.restype = None
        self._list_sum = library.list_sum
        self._list_sum.argtypes = [ctypes.py_object]
        self._list_sum.restype = ctypes.c_double
        self._list_average = library.list_mean_and_standard_error
        self._list_average.argtypes = [
            ctypes.py_object,
            ctypes.c_int,
            ctypes.c_void_p,
            ctypes.c_void_p,
        ]
        self._list_average.restype = None
        pointer = ctypes.c_void_p
        self.append_rows = library.append_rows
        self.append_rows.argtypes = [pointer, pointer, ctypes.c_size_t, ctypes.c_int64]
        self.append_rows.argtypes += [pointer, pointer, pointer]
        self.append_rows.restype = ctypes.c_int
        self.checkpoint_statements = library.checkpoint_statements
        self.checkpoint_statements.argtypes = [pointer, pointer, pointer]
        self.checkpoint_statements.restype = ctypes.c_int

    def in_order_sum(self, address, count):
        """A call of the in-order sum of `count` doubles at `address`."""
        function = self._sum
        return lambda: (function(address, count),)

    def mean_and_standard_error(self, address, count):
        """A call of the two in-order passes of the arithmetic mean and its standard error."""
        function, result = self._average, (ctypes.c_double * 2)()
        result_address = ctypes.addressof(result)

        def call():
            function(address, count, result_address)
            return result[0], result[1]

        return call

    def list_sum(self, floats):
        """A call of the in-order sum of a list of floats, each read where it lies."""
        if type(floats) is not list or not all(type(x) is float for x in floats):
            raise TypeError("a list of floats, exactly")
        function = self._list_sum
        return lambda: (function(floats),)

    def list_mean_and_standard_error(self, floats, method):
        """A call of the two in-order passes over a list's floats: each read once, into
        memory of the floor's own, while the values (or, for the geometric mean, their
        logarithms) are added; then the squared deviations."""
        if type(floats) is not list or not all(type(x) is float for x in floats):
            raise TypeError("a list of floats, exactly")
        if method not in ("arithmetic", "geometric"):
            raise ValueError(f"no floor for the {method} mean")
        function, result = self._list_average, (ctypes.c_double * 2)()
        scratch = (ctypes.c_double * max(len(floats), 1))()
        geometric = int(method == "geometric")
        result_address = ctypes.addressof(result)

        def call():
            # By the array, not its address alone: the array must live as long as the call.
            function(floats, geometric, ctypes.addressof(scratch), result_address)
            return result[0], result[1]

        return call


def locked_append(path, text):
    """One append of `text` (bytes) as the CSV sink makes it: open, lock, the open file's
    status, its last byte, one write, close (which releases the lock)."""
    fd = os.open(path, APPEND_FLAGS, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        status = os.fstat(fd)
        if not stat.S_ISREG(status.st_mode):
            raise OSError(f"not a regular file: {path}")
        if status.st_size > 0 and os.pread(fd, 1, status.st_size - 1) != b"\n":
            raise OSError(f"the last line is not whole: {path}")
        os.write(fd, text)
    finally:
        os.close(fd)


class DuckdbApi(ctypes.Structure):
    """The C API's functions that checkpoint_statements (bench/cpp) calls, in its order."""

    _fields_ = [
        (name, ctypes.c_void_p)
        for name in (
            "duckdb_query",
            "duckdb_appender_create",
            "duckdb_appender_destroy",
            "duckdb_append_int64",
            "duckdb_append_double",
            "duckdb_appender_end_row",
            "duckdb_prepare",
            "duckdb_bind_varchar",
            "duckdb_execute_prepared",
            "duckdb_destroy_prepare",
        )
    ]


class CheckpointWork(ctypes.Structure):
    _fields_ = [
        ("opening", ctypes.POINTER(ctypes.c_char_p)),
        ("opening_count", ctypes.c_size_t),
        ("table", ctypes.c_char_p),
        ("values", ctypes.c_void_p),
        ("count", ctypes.c_size_t),
        ("sample_id", ctypes.c_int64),
        ("create_state", ctypes.c_char_p),
        ("insert_state", ctypes.c_char_p),
        ("state_row", ctypes.POINTER(ctypes.c_char_p)),
        ("state_columns", ctypes.c_size_t),
        ("closing", ctypes.POINTER(ctypes.c_char_p)),
        ("closing_count", ctypes.c_size_t),
    ]


def texts(strings):
    encoded = [text.encode() for text in strings]
    return (ctypes.c_char_p * len(encoded))(*encoded), len(encoded)


class DuckdbCalls:
    """The bare calls of DuckDB's C API, on the library that quorvel ships, for what one
    checkpoint must make DuckDB do: open the file; in one transaction create the data
    table, append its rows (in a C++ loop of `loops`), create the state table and insert
    the state row; close."""

    def __init__(self, path, loops):
        library = ctypes.CDLL(os.fspath(path))
        self.loops = loops
        out = ctypes.POINTER(ctypes.c_void_p)
        pointer, text = ctypes.c_void_p, ctypes.c_char_p
        self.api = types.SimpleNamespace()
        for name, argtypes, restype in [
            ("duckdb_open", [text, out], ctypes.c_int),
            ("duckdb_close", [out], None),
            ("duckdb_connect", [pointer, out], ctypes.c_int),
            ("duckdb_disconnect", [out], None),
            ("duckdb_query", [pointer, text, pointer], ctypes.c_int),
            ("duckdb_appender_create", [pointer, text, text, out], ctypes.c_int),
            ("duckdb_appender_destroy", [out], ctypes.c_int),
            ("duckdb_prepare", [pointer, text, out], ctypes.c_int),
            ("duckdb_bind_varchar", [pointer, ctypes.c_uint64, text], ctypes.c_int),
            ("duckdb_execute_prepared", [pointer, pointer], ctypes.c_int),
            ("duckdb_destroy_prepare", [out], None),
        ]:
            function = getattr(library, name)
            function.argtypes, function.restype = argtypes, restype
            setattr(self.api, name, function)
        self.functions = DuckdbApi(
            *(
                ctypes.cast(getattr(library, name), ctypes.c_void_p)
                for name, _ in DuckdbApi._fields_
            )
        )
        self.engine = None
        # The appender's per-value calls, made from the C++ loop of the floor library.
        self.append_functions = [
            ctypes.cast(getattr(library, name), ctypes.c_void_p)
            for name in ("duckdb_append_int64", "duckdb_append_double", "duckdb_appender_end_row")
        ]

    def checkpoint(self, path, table, values, sample_id, statements, state_row):
        """A call of one checkpoint's DuckDB work: `values` go to `table` with their
        positions and `sample_id`; `statements` create the data table and the state
        table, and insert the state row (texts) into it."""
        api, append_rows = self.api, self.loops.append_rows
        floats = array.array("d", values)
        path, table = os.fsencode(path), table.encode()
        create_data, create_state, insert_state = (sql.encode() for sql in statements)
        state_row = [text.encode() for text in state_row]

        def ok(state, what):
            if state != 0:
                raise RuntimeError(f"DuckDB failed: {what}")

        def query(connection, sql):
            ok(api.duckdb_query(connection, sql, None), sql)

        def call():
            database, connection = ctypes.c_void_p(), ctypes.c_void_p()
            appender, statement = ctypes.c_void_p(), ctypes.c_void_p()
            ok(api.duckdb_open(path, ctypes.byref(database)), "open")
            try:
                ok(api.duckdb_connect(database, ctypes.byref(connection)), "connect")
                try:
                    query(connection, b"BEGIN TRANSACTION")
                    query(connection, create_data)
                    created = api.duckdb_appender_create(
                        connection, None, table, ctypes.byref(appender)
                    )
                    ok(created, "appender")
                    address, count = floats.buffer_info()
                    appended = append_rows(
                        appender, address, count, sample_id, *self.append_functions
                    )
                    ok(appended | api.duckdb_appender_destroy(ctypes.byref(appender)), "append")
                    query(connection, create_state)
                    prepared = api.duckdb_prepare(connection, insert_state, ctypes.byref(statement))
                    try:
                        ok(prepared, "prepare")
                        for index, text in enumerate(state_row, start=1):
                            api.duckdb_bind_varchar(statement, index, text)
                        ok(api.duckdb_execute_prepared(statement, None), "insert")
                    finally:
                        api.duckdb_destroy_prepare(ctypes.byref(statement))
                    query(connection, b"COMMIT")
                finally:
                    api.duckdb_disconnect(ctypes.byref(connection))
            finally:
                api.duckdb_close(ctypes.byref(database))

        return call

    def in_memory_engine(self):
        """One in-memory instance, one connection, one thread, no fold at detach: built at
        the first use and kept for the process, as the checkpoints' engine is."""
        if self.engine is None:
            database, connection = ctypes.c_void_p(), ctypes.c_void_p()
            if self.api.duckdb_open(None, ctypes.byref(database)) != 0:
                raise RuntimeError("DuckDB failed: open in memory")
            if self.api.duckdb_connect(database, ctypes.byref(connection)) != 0:
                raise RuntimeError("DuckDB failed: connect")
            settings = [f"SET {name} = {value}" for name, value in ENGINE_SETTINGS.items()]
            for setting in [*ENGINE_PRAGMAS, *settings]:
                if self.api.duckdb_query(connection, setting.encode(), None) != 0:
                    raise RuntimeError(f"DuckDB failed: {setting}")
            self.engine = (database, connection)
        return self.engine[1]

    def attach_new(self, path, block_size):
        """Creates the database file at `path` with blocks of `block_size` bytes."""
        connection = self.in_memory_engine()
        for sql in (
            f"ATTACH {sql_literal(path)} AS floor_new (TYPE DUCKDB, BLOCK_SIZE {block_size})",
            "DETACH floor_new",
        ):
            if self.api.duckdb_query(connection, sql.encode(), None) != 0:
                raise RuntimeError(f"DuckDB failed: {sql}")

    def attached_checkpoint(self, fold_every=None):
        """A maker of calls as `checkpoint`'s, on the file attached to the in-memory engine,
        every call made from C++: ATTACH, USE, BEGIN, create the data table, append its
        rows, create the state table, insert the state row, COMMIT, then on every
        `fold_every`-th call a CHECKPOINT (1: every call, as a detach does by default),
        USE memory, DETACH.

        With `fold_every` None the commit stays in the WAL, which the next call removes
        first, so that every call finds the file as the first did, with no WAL to replay:
        the least that DuckDB allows for the work, though the file keeps none of it."""

        def make_call(path, table, values, sample_id, statements, state_row):
            return self._attached_call(
                path, table, values, sample_id, statements, state_row, fold_every
            )

        return make_call

    def _attached_call(self, path, table, values, sample_id, statements, state_row, fold_every):
        connection = self.in_memory_engine()
        floats = array.array("d", values)
        create_data, create_state, insert_state = statements
        opening = texts(
            [
                f"ATTACH {sql_literal(path)} AS floor_file (TYPE DUCKDB)",
                "USE floor_file",
                "BEGIN TRANSACTION",
                create_data,
            ]
        )
        closing = texts(["COMMIT", "USE memory", "DETACH floor_file"])
        folding = texts(["COMMIT", "CHECKPOINT", "USE memory", "DETACH floor_file"])
        row = texts(state_row)
        address, count = floats.buffer_info()
        work = CheckpointWork(
            opening[0],
            opening[1],
            table.encode(),
            address,
            count,
            sample_id,
            create_state.encode(),
            insert_state.encode(),
            row[0],
            row[1],
            closing[0],
            closing[1],
        )
        run, functions = self.loops.checkpoint_statements, self.functions
        keep = (floats, opening, closing, folding, row)
        wal = path + ".wal"
        calls = itertools.count(1)

        def call():
            if fold_every is None and os.path.exists(wal):
                os.unlink(wal)
            fold = fold_every is not None and next(calls) % fold_every == 0
            work.closing, work.closing_count = folding if fold else closing
            step = run(ctypes.byref(functions), connection, ctypes.byref(work))
            if step != 0:
                for sql in (b"ROLLBACK", b"USE memory", b"DETACH floor_file"):
                    self.api.duckdb_query(connection, sql, None)
                raise RuntimeError(f"DuckDB failed at step {step} of the attached checkpoint")
            return keep

        return call
