"""Importing an op library against hosts that are missing, broken or fake."""

import importlib
import subprocess
import sys
import textwrap

import keldrin
import pytest

from quorvel._database import CHECKPOINT_OP, SQL_OP

OP_LIBRARIES = {
    "_corbelan": ["fifo_window_buffer", "average", "csv_sink"],
    "_sarnovy": [CHECKPOINT_OP, SQL_OP],
}
DOCSTRINGS = {
    "_corbelan": "C++ keldrin ops for quorvel (register_cpp_op via capsule)",
    "_sarnovy": "C++ DuckDB ops for quorvel (register_cpp_op via capsule)",
}
CAPSULE_ERROR = "Failed to obtain register_op_c_api from keldrin capsule"

# A pure-Python host: its registration function is a ctypes callback that
# records every call.
FAKE_HOST = """
import ctypes

calls = []
REGISTER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)
_register = REGISTER(lambda name, op: calls.append(name.decode()))
_new_capsule = ctypes.pythonapi.PyCapsule_New
_new_capsule.restype = ctypes.py_object
_new_capsule.argtypes = [REGISTER, ctypes.c_char_p, ctypes.c_void_p]
# The names must outlive the capsules.
CAPSULE_NAME = b"keldrin.register_op_v1"
OTHER_NAME = b"other.name"
{capsule}
"""
CAPSULES = {
    "real": "_register_op_capsule = _new_capsule(_register, CAPSULE_NAME, None)",
    "missing": "",
    "other name": "_register_op_capsule = _new_capsule(_register, OTHER_NAME, None)",
    "function": "def _register_op_capsule(*args):\n    calls.append('called')",
}


def import_with_host(tmp_path, module, capsule, script):
    """Runs `script` in a child whose `keldrin` is the fake host (or none)."""
    if capsule is not None:
        (tmp_path / "keldrin.py").write_text(FAKE_HOST.format(capsule=CAPSULES[capsule]))
    prelude = f"""
        import importlib, sys
        sys.path.insert(0, {str(tmp_path)!r})
        if {capsule is None}:
            sys.modules["keldrin"] = None  # hides the installed reference host
        def load():
            return importlib.import_module("quorvel.{module}")
    """
    child = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(prelude) + textwrap.dedent(script)],
        capture_output=True,
        text=True,
    )
    assert child.returncode == 0, child.stderr
    return child.stdout.strip()


FAILING_IMPORT = """
    try:
        load()
    except ImportError as error:
        cause = error.__cause__
        print(str(error), type(cause).__name__, cause is error.__context__, sep="|")
    import keldrin
    print(getattr(keldrin, "calls", None), "quorvel.{module}" in sys.modules)
"""


@pytest.mark.parametrize("module", OP_LIBRARIES)
@pytest.mark.parametrize(
    ("capsule", "expected"),
    [
        ("missing", "initialization failed|AttributeError|True"),
        ("other name", f"{CAPSULE_ERROR}|NoneType|True"),
        ("function", f"{CAPSULE_ERROR}|NoneType|True"),
    ],
)
def test_a_broken_host_fails_the_import_and_nothing_is_registered(
    tmp_path, module, capsule, expected
):
    out = import_with_host(tmp_path, module, capsule, FAILING_IMPORT.format(module=module))
    assert out.splitlines() == [expected, "[] False"]


@pytest.mark.parametrize("module", OP_LIBRARIES)
def test_without_a_host_the_import_fails_with_its_cause(tmp_path, module):
    script = """
        try:
            load()
        except ImportError as error:
            print(str(error), type(error.__cause__).__name__, sep="|")
    """
    out = import_with_host(tmp_path, module, None, script)
    assert out == "initialization failed|ModuleNotFoundError"


@pytest.mark.parametrize(("module", "ops"), OP_LIBRARIES.items())
def test_ops_are_registered_once_per_interpreter_in_order(tmp_path, module, ops):
    script = f"""
        import keldrin
        first = load()
        print(first.__doc__)
        del sys.modules["quorvel.{module}"]
        again = load()
        print(keldrin.calls, again is first, [n for n in dir(again) if not n.startswith("__")])
    """
    doc, registered = import_with_host(tmp_path, module, "real", script).splitlines()
    assert doc.startswith("C++ ") and doc.endswith(" ops for quorvel (register_cpp_op via capsule)")
    assert registered == f"{ops} True []"


@pytest.mark.parametrize(("module", "ops"), OP_LIBRARIES.items())
def test_a_failed_import_can_be_retried(tmp_path, module, ops):
    script = """
        import keldrin
        capsule = keldrin._register_op_capsule
        del keldrin._register_op_capsule
        try:
            load()
        except ImportError:
            pass
        keldrin._register_op_capsule = capsule
        load()
        print(keldrin.calls)
    """
    assert import_with_host(tmp_path, module, "real", script) == str(ops)


@pytest.mark.parametrize(("module", "ops"), OP_LIBRARIES.items())
def test_the_reference_host_gets_each_op_once_in_order(module, ops):
    imported = importlib.import_module(f"quorvel.{module}")
    assert imported.__doc__ == DOCSTRINGS[module]
    names = keldrin.registered_ops()
    assert [name for name in names if name in ops] == ops
    first = names.index(ops[0])
    assert names[first : first + len(ops)] == ops

    del sys.modules[f"quorvel.{module}"]
    importlib.import_module(f"quorvel.{module}")
    assert keldrin.registered_ops() == names
