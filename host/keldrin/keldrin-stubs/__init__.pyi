"""Reference pipeline host for quorvel's ops (test and demo fixture)"""

from types import CapsuleType
from typing import Any

_register_op_capsule: CapsuleType

class OpError(Exception):
    """An op failed with a C++ exception (attributes: op, cpp_type, what; an exception
    nested in it is the cause)."""

    op: str
    cpp_type: str
    what: str

def registered_ops() -> list[str]:
    """Names of the registered ops, in registration order"""

def run_op(name: str, payload: dict[str, Any]) -> None:
    """Run the op `name` on `payload`, which it updates in place"""
