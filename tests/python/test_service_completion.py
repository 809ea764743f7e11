"""The Python class ServiceCompletion."""

import inspect

import pytest

from vando_declare_service_py.service.result import ServiceCompletion

Finished = ServiceCompletion.Finished
FinishedForNow = ServiceCompletion.FinishedForNow


class Index:
    """Not an int, but usable as one (__index__)."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_class_surface():
    assert ServiceCompletion.__module__ == "vando_service_result_py"
    assert ServiceCompletion.__doc__ == (
        "The ways a VANDO service process can terminate successfully.")
    assert ServiceCompletion.exit_code.__doc__ == (
        "Gets the numerical exit-code which corresponds to the way the service completed.")
    assert ServiceCompletion.exit_code.__text_signature__ == "($self)"
    assert str(inspect.signature(Finished.exit_code)) == "()"


def test_no_constructor():
    with pytest.raises(TypeError):
        ServiceCompletion()


@pytest.mark.parametrize(
    "value, as_int, exit_code, text",
    [
        (Finished, 1, 0, "ServiceCompletion.Finished"),
        (FinishedForNow, 0, 75, "ServiceCompletion.FinishedForNow"),
    ],
)
def test_int_exit_code_and_repr(value, as_int, exit_code, text):
    assert isinstance(value, ServiceCompletion)
    assert int(value) == as_int
    assert value.exit_code() == exit_code
    assert repr(value) == text


@pytest.mark.parametrize(
    "left, right, equal",
    [
        (Finished, Finished, True),
        (Finished, FinishedForNow, False),
        (Finished, 1, True),
        (Finished, 0, False),
        (FinishedForNow, 0, True),
        (FinishedForNow, 75, False),
        (Finished, True, True),
        (Finished, 10**40, False),
        (Finished, "1", False),
        (Finished, 1.0, False),  # only ints take part
        (Finished, Index(1), True),  # and whatever stands for one
        (FinishedForNow, Index(1), False),
    ],
)
def test_equality(left, right, equal):
    assert (left == right) is equal
    assert (left != right) is (not equal)
    assert (right == left) is equal


@pytest.mark.parametrize("op", ["<", "<=", ">", ">="])
def test_ordering_is_unsupported(op):
    with pytest.raises(TypeError, match="not supported between instances of 'ServiceCompletion'"):
        eval(f"Finished {op} FinishedForNow")


def test_class_attributes_cannot_be_replaced():
    with pytest.raises(TypeError):
        ServiceCompletion.Finished = FinishedForNow
    assert int(ServiceCompletion.Finished) == 1
