"""The shipped stubs must agree with the modules (stubtest runs in `make lint`)."""

import ast
import importlib
import re
from pathlib import Path

import pytest

from quorvel import _velmira

STUB = Path(_velmira.__file__).with_name("_velmira.pyi")


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def runtime_parameters(function):
    """Names and defaults from the signature line that pybind11 puts first in __doc__."""
    signature = function.__doc__.splitlines()[0]
    inside = re.fullmatch(rf"{function.__name__}\((.*)\) -> .*", signature).group(1)
    parameters = []
    for part in filter(None, re.split(r",\s*(?![^\[]*\])", inside)):
        name, _, default = part.partition(" = ")
        parameters.append((name.split(":")[0], default or None))
    return parameters


def stub_parameters(node):
    args = node.args.posonlyargs + node.args.args
    defaults = [None] * (len(args) - len(node.args.defaults)) + [
        repr(ast.literal_eval(d)) for d in node.args.defaults
    ]
    return [(arg.arg, default) for arg, default in zip(args, defaults, strict=True)]


@pytest.mark.parametrize("name", list(stub_functions()))
def test_stub_signature_matches_module(name):
    node = stub_functions()[name]
    function = getattr(_velmira, name)
    assert stub_parameters(node) == runtime_parameters(function)
    assert ast.get_docstring(node) == function.__doc__.split("\n\n", 1)[1].strip()


def host_stub():
    """The reference host's types: a stub-only package installed beside the module."""
    import keldrin

    return Path(keldrin.__file__).with_name("keldrin-stubs") / "__init__.pyi"


@pytest.mark.parametrize("name", ["registered_ops", "run_op"])
def test_host_stub_signature_matches_module(name):
    import keldrin

    tree = ast.parse(host_stub().read_text())
    node = next(n for n in tree.body if isinstance(n, ast.FunctionDef) and n.name == name)
    function = getattr(keldrin, name)
    assert stub_parameters(node) == runtime_parameters(function)
    assert ast.get_docstring(node) == function.__doc__.split("\n\n", 1)[1].strip()


@pytest.mark.parametrize("module", ["quorvel._velmira", "quorvel._corbelan", "quorvel._sarnovy"])
def test_stub_docstring_is_the_module_docstring(module):
    imported = importlib.import_module(module)
    stub = Path(imported.__file__).with_name(module.rpartition(".")[2] + ".pyi")
    assert ast.get_docstring(ast.parse(stub.read_text())) == imported.__doc__
