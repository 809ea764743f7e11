from typing_extensions import disjoint_base

@disjoint_base
class VANDOPyError(BaseException):
    """Representation of VANDO errors in Python."""

    @property
    def message(self) -> str:
        """The error's message content"""

    @property
    def error_type(self) -> str | None:
        """The fully-qualified type name of the native error this was made from, or None when it is not known."""

    def __new__(cls, message: str, error_type: str | None = None) -> VANDOPyError: ...
    def __init__(self, message: str, error_type: str | None = None) -> None: ...
