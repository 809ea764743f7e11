"""The ten classes of the submodule `types`."""

import inspect

import pytest

from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.types import (
    ClientName,
    FullyQualifiedName,
    Name,
    Periodicity,
    PortNumber,
    Privacy,
    ProjectName,
    ServiceConfiguration,
    ServiceName,
    Storage,
)

NAME_ERROR = "vando_types::name::NameError"
RULES = "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY;COUNT=3"
ALL = [ClientName, FullyQualifiedName, Name, Periodicity, PortNumber, Privacy, ProjectName,
       ServiceConfiguration, ServiceName, Storage]


def raises_vando(error_type, message):
    """Context manager: a VANDOPyError with exactly this type name and message."""
    class Check:
        def __enter__(self):
            self.ctx = pytest.raises(VANDOPyError)
            self.info = self.ctx.__enter__()

        def __exit__(self, *exc):
            handled = self.ctx.__exit__(*exc)
            assert self.info.value.error_type == error_type
            assert self.info.value.message == message
            return handled
    return Check()


def test_classes_derive_only_from_object():
    for cls in ALL:
        assert cls.__bases__ == (object,), cls
    assert Name.__module__ == "vando_types_py"


@pytest.mark.parametrize(
    "cls, signature",
    [
        (Name, "(string)"), (ClientName, "(string)"), (ProjectName, "(string)"),
        (ServiceName, "(string)"), (FullyQualifiedName, "(client, project, service)"),
        (PortNumber, "(value)"),
        (ServiceConfiguration,
         "(client, project, service, storage, privacy, periodicity, listen)"),
        (Name.validate_string, "(string)"), (PortNumber.none, "()"),
        (PortNumber.from_string, "(string)"), (Periodicity.continuous, "()"),
        (Periodicity.periodic_with_gpu, "(rules)"), (Periodicity.periodic_without_gpu, "(rules)"),
        (Privacy.from_string, "(string)"), (Storage.from_string, "(string)"),
    ],
)
def test_text_signatures(cls, signature):
    assert str(inspect.signature(cls)) == signature


def test_docstrings():
    assert Name.__doc__ == (
        "A name for a client, project or service. Must be between 1 and "
        "[MAX_LENGTH](Name::MAX_LENGTH)\ncharacters, consisting of a-z, 0-9.")
    assert Name.validate_string.__doc__ == "Checks if `string` is a valid [name](Name)."
    assert ClientName.__doc__ is None
    assert FullyQualifiedName.__doc__ == (
        "The fully-qualified name of a service, `client-project-service`.")
    assert PortNumber.__doc__ == "The port number a service should listen on."
    assert Periodicity.__doc__ == (
        "How often a service should be scheduled for execution. GPU use requires that the "
        "service\nbe periodic.")
    assert Periodicity.continuous.__doc__ == "The service should run continuously."
    bullet = ("\n\n- `rules`: A [Recurrence Rule](https://datatracker.ietf.org/doc/html/rfc5545"
              "#section-3.8.5.3) describing when to schedule the service.")
    assert Periodicity.periodic_with_gpu.__doc__ == (
        "The service requires GPU hardware support, so should run periodically." + bullet)
    assert Periodicity.periodic_without_gpu.__doc__ == (
        "The service should run periodically, but does not require GPU hardware support."
        + bullet)
    assert Privacy.__doc__ == "How visible the service's dataset should be to external requesters."
    assert Storage.__doc__ == "The type of dataset the service will produce."
    assert ServiceConfiguration.__doc__ == (
        "How a service is configured to run on the VANDO Platform.")
    assert ServiceConfiguration.fully_qualified_name.__doc__ == (
        "Gets the [fully-qualified name](FullyQualifiedName) of the service.")


# --- names -------------------------------------------------------------------------------------

NAME_CLASSES = [Name, ClientName, ProjectName, ServiceName]


@pytest.mark.parametrize("cls", NAME_CLASSES)
@pytest.mark.parametrize(
    "text, message",
    [
        ("", "empty string"),
        ("a" * 21, "string exceeds maximum allowed length (21 > 20)"),
        ("Bad", "invalid character; must be a-z, 0-9"),
        ("a-b", "invalid character; must be a-z, 0-9"),
        ("é", "invalid character; must be a-z, 0-9"),
    ],
)
def test_invalid_names(cls, text, message):
    with raises_vando(NAME_ERROR, message):
        cls(text)


@pytest.mark.parametrize("cls", NAME_CLASSES)
def test_valid_names_and_wrong_type(cls):
    assert str(cls("a" * 20)) == "a" * 20
    assert str(cls(string="x9")) == "x9"
    with pytest.raises(TypeError, match="^argument 'string': 'bytes' object cannot be converted"):
        cls(b"abc")
    with pytest.raises(TypeError, match="^argument 'string': 'ClientName' object cannot be"):
        cls(ClientName("abc"))  # no `X | str` here


def test_name_validate_string_and_max_length():
    assert Name.MAX_LENGTH == 20
    assert Name.validate_string("abc") is None
    with raises_vando(NAME_ERROR, "empty string"):
        Name.validate_string("")
    with pytest.raises(TypeError, match="^argument 'string'"):
        Name.validate_string(None)


# --- FullyQualifiedName ------------------------------------------------------------------------

def test_fully_qualified_name_from_strings_and_instances():
    assert str(FullyQualifiedName("acme", "weather", "fetch")) == "acme-weather-fetch"
    fqn = FullyQualifiedName(ClientName("a"), ProjectName("b"), service=ServiceName("c"))
    assert str(fqn) == "a-b-c"
    assert type(fqn.client) is ClientName and str(fqn.client) == "a"
    assert type(fqn.project) is ProjectName and str(fqn.project) == "b"
    assert type(fqn.service) is ServiceName and str(fqn.service) == "c"


@pytest.mark.parametrize(
    "args, argument, target",
    [
        ((ProjectName("a"), "b", "c"), "client", "ClientName"),
        (("a", 1, "c"), "project", "ProjectName"),
        (("a", "b", Name("c")), "service", "ServiceName"),
    ],
)
def test_fully_qualified_name_wrong_types(args, argument, target):
    with pytest.raises(TypeError) as info:
        FullyQualifiedName(*args)
    assert str(info.value).startswith(f"argument '{argument}': ")
    assert str(info.value).endswith(f"object cannot be converted to '{target}'")


def test_fully_qualified_name_setters():
    fqn = FullyQualifiedName("a", "b", "c")
    fqn.client = "x"
    fqn.project = ProjectName("y")
    fqn.service = "z"
    assert str(fqn) == "x-y-z"
    with raises_vando(NAME_ERROR, "invalid character; must be a-z, 0-9"):
        fqn.service = "Bad"
    with pytest.raises(TypeError, match="^argument 'client'"):
        fqn.client = ServiceName("q")
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del fqn.project
    assert str(fqn) == "x-y-z"


# --- PortNumber --------------------------------------------------------------------------------

@pytest.mark.parametrize("value", [0, -1, 65536, 70000, 2**64])
def test_port_number_out_of_range(value):
    with pytest.raises(ValueError) as info:
        PortNumber(value)
    assert str(info.value) == f"expected number in [1:65535], received {value}"


def test_port_number_values():
    assert [str(PortNumber(v)) for v in (1, 80, 65535)] == ["1", "80", "65535"]
    assert str(PortNumber.none()) == "None"
    assert str(PortNumber.from_string("80")) == "80"
    assert str(PortNumber.from_string("NoNe")) == "None"
    with pytest.raises(TypeError, match="^argument 'value': 'str' object cannot be converted"):
        PortNumber("80")


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "cannot parse integer from empty string"),
        ("8x", "invalid digit found in string"),
        ("65536", "number too large to fit in target type"),
        ("0", "number would be zero for non-zero type"),
    ],
)
def test_port_number_from_string_errors(text, message):
    with raises_vando("vando_types::port_number::ParseIntError", message):
        PortNumber.from_string(text)


# --- Periodicity -------------------------------------------------------------------------------

def test_periodicity():
    with pytest.raises(TypeError):
        Periodicity()
    assert str(Periodicity.continuous()) == "continuous"
    assert str(Periodicity.periodic_with_gpu(RULES)) == "with GPU, " + RULES
    assert str(Periodicity.periodic_without_gpu(rules=RULES)) == "without GPU, " + RULES
    with pytest.raises(TypeError, match="^argument 'rules'"):
        Periodicity.periodic_with_gpu(None)


@pytest.mark.parametrize("make", [Periodicity.periodic_with_gpu, Periodicity.periodic_without_gpu])
def test_periodicity_rule_errors(make):
    with pytest.raises(VANDOPyError) as info:
        make("RRULE:FREQ=DAILY")
    assert info.value.error_type == "vando_types::periodicity::RuleSetParseError"
    assert info.value.message


# --- Privacy and Storage -----------------------------------------------------------------------

ENUMS = [
    (Privacy, [("Public", "public"), ("Client", "client"), ("Project", "project")]),
    (Storage, [("NoStorage", "None"), ("Stream", "Stream")]),
]


@pytest.mark.parametrize("cls, variants", ENUMS)
def test_enum_variants(cls, variants):
    for index, (attr, text) in enumerate(variants):
        value = getattr(cls, attr)
        assert type(value) is cls
        assert repr(value) == f"{cls.__name__}.{attr}"
        assert str(value) == text
        assert int(value) == index
        assert value == index and index == value and not (value != index)
        assert value == getattr(cls, attr)
        assert cls.from_string(text.upper()) == value
        for other_index, (other_attr, _) in enumerate(variants):
            if other_index != index:
                assert value != getattr(cls, other_attr)
                assert value != other_index


@pytest.mark.parametrize("cls", [Privacy, Storage])
def test_enum_unsupported_operations(cls):
    a = cls.from_string(str(cls.Stream if cls is Storage else cls.Public))
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)
    with pytest.raises(TypeError, match="not supported"):
        a < a
    assert (a == "0") is False and (a != 0.0) is True  # other types: NotImplemented

    class Index:  # stands for an int, but is none: NotImplemented too
        def __index__(self):
            return int(a)

    assert (a == Index()) is False and (a != Index()) is True
    assert a != Privacy.Public if cls is Storage else a != Storage.NoStorage


@pytest.mark.parametrize(
    "call, error_type, message",
    [
        (lambda: Privacy.from_string("secret"), "vando_error::basic_vando_error::BasicVANDOError",
         "Unknown privacy: secret"),
        (lambda: Storage.from_string("NoStorage"), "vando_types::storage::ParseStorageError",
         "Matching variant not found"),
    ],
)
def test_enum_from_string_errors(call, error_type, message):
    with raises_vando(error_type, message):
        call()


def test_storage_none_text():
    assert Storage.from_string("none") == Storage.NoStorage
    assert str(Storage.NoStorage) == "None" and repr(Storage.NoStorage) == "Storage.NoStorage"


# --- ServiceConfiguration ----------------------------------------------------------------------

def make_config(**overrides):
    args = dict(client="acme", project="weather", service="fetch", storage="stream",
                privacy="public", periodicity=Periodicity.continuous(), listen="none")
    args.update(overrides)
    return ServiceConfiguration(**args)


def test_service_configuration_text():
    assert str(make_config()) == (
        "client=acme\nproject=weather\nservice=fetch\nstorage=Stream\nprivacy=public\n"
        "interval=continuous\nlisten=None")
    config = ServiceConfiguration(ClientName("a"), ProjectName("b"), ServiceName("c"),
                                  Storage.NoStorage, Privacy.Project,
                                  Periodicity.periodic_with_gpu(RULES), PortNumber(8080))
    assert str(config) == (
        "client=a\nproject=b\nservice=c\nstorage=None\nprivacy=project\n"
        f"interval=with GPU, {RULES}\nlisten=8080")


@pytest.mark.parametrize(
    "overrides, exception, text",
    [
        ({"client": "Bad", "listen": 1}, VANDOPyError, "invalid character; must be a-z, 0-9"),
        ({"project": 1}, TypeError, "argument 'project'"),
        ({"service": ""}, VANDOPyError, "empty string"),
        ({"storage": "lots"}, VANDOPyError, "Matching variant not found"),
        ({"privacy": 2}, TypeError, "argument 'privacy'"),
        ({"privacy": "x", "periodicity": "continuous"}, VANDOPyError, "Unknown privacy: x"),
        ({"periodicity": "continuous"}, TypeError, "argument 'periodicity'"),
        ({"listen": 80}, TypeError, "argument 'listen'"),
        ({"listen": "0"}, VANDOPyError, "number would be zero for non-zero type"),
    ],
)
def test_service_configuration_first_failure_is_raised(overrides, exception, text):
    with pytest.raises(exception) as info:
        make_config(**overrides)
    if exception is VANDOPyError:
        assert info.value.message == text
    else:
        assert str(info.value).startswith(text)


@pytest.mark.parametrize(
    "field, new, cls, text",
    [
        ("client", "other", ClientName, "other"),
        ("project", ProjectName("p2"), ProjectName, "p2"),
        ("service", "s2", ServiceName, "s2"),
        ("storage", "NONE", Storage, "None"),
        ("privacy", Privacy.Client, Privacy, "client"),
        ("periodicity", Periodicity.periodic_without_gpu(RULES), Periodicity,
         "without GPU, " + RULES),
        ("listen", "443", PortNumber, "443"),
    ],
)
def test_service_configuration_properties(field, new, cls, text):
    config = make_config()
    setattr(config, field, new)
    got = getattr(config, field)
    assert type(got) is cls and str(got) == text
    assert getattr(config, field) is not got  # a new object on every read


@pytest.mark.parametrize(
    "field, bad, exception",
    [
        ("client", "Bad", VANDOPyError),
        ("project", 3, TypeError),
        ("storage", "x", VANDOPyError),
        ("privacy", Storage.Stream, TypeError),
        ("periodicity", "continuous", TypeError),
        ("listen", PortNumber, TypeError),
        ("listen", "x", VANDOPyError),
    ],
)
def test_service_configuration_failed_set_keeps_value(field, bad, exception):
    config = make_config()
    before = str(config)
    with pytest.raises(exception):
        setattr(config, field, bad)
    assert str(config) == before


def test_service_configuration_cannot_delete_or_set_fqn():
    config = make_config()
    for field in ["client", "project", "service", "storage", "privacy", "periodicity", "listen"]:
        with pytest.raises(AttributeError, match="^can't delete attribute$"):
            delattr(config, field)
    with pytest.raises(AttributeError):
        config.fully_qualified_name = FullyQualifiedName("a", "b", "c")


def test_copies_at_every_boundary():
    client = ClientName("acme")
    config = make_config(client=client)
    fqn = config.fully_qualified_name
    assert type(fqn) is FullyQualifiedName and str(fqn) == "acme-weather-fetch"
    fqn.service = "changed"
    assert str(config.fully_qualified_name) == "acme-weather-fetch"

    inner = FullyQualifiedName("a", "b", "c")
    got = inner.client
    inner.client = "z"
    assert str(got) == "a"

    config.client = "other"
    assert str(client) == "acme"
