"""VANDOPyError: construction, fields, text and where it is caught."""

import inspect

import pytest

from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.types import Name


def test_class_surface():
    assert VANDOPyError.__bases__ == (BaseException,)
    assert VANDOPyError.__module__ == "vando_error_py"
    assert VANDOPyError.__doc__ == "Representation of VANDO errors in Python."
    assert str(inspect.signature(VANDOPyError)) == "(message, error_type=None)"
    assert VANDOPyError.message.__doc__ == "The error's message content"
    assert VANDOPyError.error_type.__doc__


@pytest.mark.parametrize(
    "args, kwargs, error_type, text",
    [
        (("boom",), {}, None, "boom"),
        (("boom", None), {}, None, "boom"),
        (("boom", "x"), {}, "x", "x: boom"),
        ((), {"message": "boom", "error_type": "x"}, "x", "x: boom"),
    ],
)
def test_fields_and_text(args, kwargs, error_type, text):
    err = VANDOPyError(*args, **kwargs)
    assert err.message == "boom"
    assert err.error_type == error_type
    assert str(err) == text


@pytest.mark.parametrize(
    "args, message",
    [
        ((1,), "argument 'message': 'int' object cannot be converted to 'str'"),
        (("m", 2), "argument 'error_type': 'int' object cannot be converted to 'str'"),
        ((), "VANDOPyError() missing required argument 'message' (pos 1)"),
    ],
)
def test_wrong_arguments(args, message):
    with pytest.raises(TypeError) as info:
        VANDOPyError(*args)
    assert str(info.value) == message


def test_fields_are_read_only():
    err = VANDOPyError("boom", "x")
    with pytest.raises(AttributeError):
        err.message = "other"
    with pytest.raises(AttributeError):
        err.error_type = None
    assert (err.message, err.error_type) == ("boom", "x")


def test_not_caught_by_exception_handler():
    caught = None
    try:
        try:
            raise VANDOPyError("boom")
        except Exception:  # must not catch it
            caught = "Exception"
    except BaseException as e:
        caught = type(e)
    assert caught is VANDOPyError
    with pytest.raises(VANDOPyError):
        raise VANDOPyError("boom")


def test_native_error_becomes_vando_py_error():
    with pytest.raises(VANDOPyError) as info:
        Name("Bad")
    err = info.value
    assert err.error_type == "vando_types::name::NameError"
    assert err.message == "invalid character; must be a-z, 0-9"
    assert str(err) == "vando_types::name::NameError: invalid character; must be a-z, 0-9"
    assert err.args == (err.message, err.error_type)
