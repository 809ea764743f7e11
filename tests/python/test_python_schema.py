"""PythonSchema (annotations to Avro schemas) and the Python record conversions.

No public method shows the derived schema, and the storage classes that convert records do not
exist yet, so the schema's content and the conversions are driven through the module's internal
test hooks (`vando_declare_service_py._testing`): `schema_json` (the Avro declaration), `encode`
(object -> record -> Avro value -> binary) and `decode` (binary -> Avro value -> record ->
object). Avro bytes are cross-checked against fastavro."""

import dataclasses
import datetime
import decimal
import enum
import gc
import inspect
import io
import json
import math
import sys
import typing
import weakref
from dataclasses import dataclass, field
from typing import Any

import fastavro
import pytest
from hypothesis import given
from hypothesis import strategies as st

import child_process

from vando_declare_service_py import _testing as hooks
from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.storage.record import PythonSchema

UTC = datetime.timezone.utc
DEDUP_ERROR = (
    "vando_storage::record::schema::impls::avro::util::deduplicate::DeduplicateSchemaError")

INT_RECORD = {
    "type": "record",
    "name": "int",
    "namespace": "VANDO.Python",
    "doc": "Avro record representing a Python int",
    "fields": [{
        "name": "bytes",
        "type": "bytes",
        "doc": "Big-endian 2's-complement byte-array representation",
        "order": "ignore",
    }],
}
INT_REF = "VANDO.Python.int"
TIMESTAMP = {"type": "long", "logicalType": "timestamp-millis"}


@dataclass
class Point:
    x: int
    y: int


@dataclass
class Shape:
    """A named set of points."""
    name: str
    corners: list[Point]
    labels: dict[str, Point]
    created: datetime.datetime
    raw: bytes
    scale: float
    closed: bool
    nothing: None


class Colour(enum.IntEnum):
    RED = 1


class Word(str, enum.Enum):
    HELLO = "hello"


class MyStr(str):
    pass


def schema(annotation: Any) -> PythonSchema:
    return PythonSchema(annotation, "null", True)


def declaration(annotation: Any) -> Any:
    return json.loads(hooks.schema_json(schema(annotation)))


def fastavro_bytes(schema_json: Any, datum: Any) -> bytes:
    out = io.BytesIO()
    fastavro.schemaless_writer(out, fastavro.parse_schema(schema_json), datum)
    return out.getvalue()


def field_of(name: str, type_: Any, **extra: Any) -> dict[str, Any]:
    return {"name": name, "type": type_, "order": "ignore", **extra}


def point_record(doc: str = "Point(x: int, y: int)") -> dict[str, Any]:
    return {"type": "record", "name": "Point", "doc": doc,
            "fields": [field_of("x", INT_RECORD), field_of("y", INT_REF)]}


# --- the class -----------------------------------------------------------------------------------


def test_class_surface():
    assert PythonSchema[Point] is PythonSchema
    assert PythonSchema.__module__ == "builtins"
    assert PythonSchema.__doc__ is None
    assert PythonSchema.__bases__ == (object,)
    assert str(inspect.signature(PythonSchema)) == "(schema, codec, fingerprint)"
    assert set(dir(PythonSchema)) - set(dir(object)) == {"__class_getitem__", "__module__"}
    s = PythonSchema(schema=Point, codec="deflate", fingerprint=False)
    assert isinstance(s, PythonSchema)
    with pytest.raises(TypeError):
        type("Sub", (PythonSchema,), {})


@pytest.mark.parametrize(
    "args, error, text",
    [
        ((int, 1, True), TypeError, "argument 'codec': 'int' object cannot be converted to 'str'"),
        ((int, "null", 1), TypeError,
         "argument 'fingerprint': 'int' object cannot be converted to 'bool'"),
        ((int, "Deflate", True), ValueError, "'Deflate' is not a recognised codec"),
        ((int, "snappy", True), ValueError, "'snappy' is not a recognised codec"),
        ((int, "null"), TypeError,
         "PythonSchema() missing required argument 'fingerprint' (pos 3)"),
        # The schema argument is converted first, the codec checked last.
        ((list, 1, 1), TypeError,
         "argument 'schema': 'type' object cannot be converted to 'Schema'"),
    ],
)
def test_argument_errors(args, error, text):
    with pytest.raises(error) as info:
        PythonSchema(*args)
    assert type(info.value) is error
    assert str(info.value) == text


# --- annotations ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "annotation, expected",
    [
        (None, "null"),
        (bool, "boolean"),
        (int, INT_RECORD),
        (Colour, INT_RECORD),
        (float, "double"),
        (bytes, "bytes"),
        (str, "string"),
        (Word, "string"),
        (datetime.datetime, TIMESTAMP),
        (list[int], {"type": "array", "items": INT_RECORD}),
        (typing.List[bytes], {"type": "array", "items": "bytes"}),
        (dict[str, list[float]], {"type": "map", "values": {"type": "array", "items": "double"}}),
        (typing.Dict[str, bool], {"type": "map", "values": "boolean"}),
        (Point, point_record()),
        # Every later use of a named type is a reference to the first.
        (dict[str, list[Point]],
         {"type": "map", "values": {"type": "array", "items": point_record()}}),
        (list[dict[str, int]], {"type": "array", "items": {"type": "map", "values": INT_RECORD}}),
    ],
)
def test_accepted_annotations(annotation, expected):
    assert declaration(annotation) == expected


def test_nested_dataclass_record():
    fields = declaration(Shape)["fields"]
    assert [f["name"] for f in fields] == [
        "name", "corners", "labels", "created", "raw", "scale", "closed", "nothing"]
    assert fields[1]["type"] == {"type": "array", "items": point_record()}
    assert fields[2]["type"] == {"type": "map", "values": "Point"}
    assert declaration(Shape)["doc"] == "A named set of points."


@dataclass
class Postponed:
    x: "int"


@dataclass
class HasOptional:
    x: int
    y: typing.Optional[int]


def not_schema(obj: Any) -> str:
    return f"'{type(obj).__name__}' object cannot be converted to 'Schema'"


@pytest.mark.parametrize(
    "annotation, text",
    [
        (list, not_schema(list)),  # 'type': a class that is not a dataclass
        (object, not_schema(object)),
        (datetime.date, not_schema(datetime.date)),
        (typing.List, "list type missing element type"),
        (list[int, str], "list type has more than 1 element type"),
        (dict[int, str], "dict type has non-string key-type"),
        (dict[MyStr, str], "dict type has non-string key-type"),
        (dict[str], "dict type missing value type"),
        (typing.Dict, "dict type missing key and value types"),
        (dict[str, int, int], "dict type has too many type arguments (should be 2)"),
        (list[dict[int, int]], "dict type has non-string key-type"),
        (typing.Optional[int], not_schema(typing.Optional[int])),
        (int | None, not_schema(int | None)),
        (tuple[int, int], not_schema(tuple[int, int])),
        (set[str], not_schema(set[str])),
        ("int", not_schema("int")),
        (Point(1, 2), not_schema(Point(1, 2))),
        (Postponed, not_schema("int")),
        (HasOptional, not_schema(typing.Optional[int])),
    ],
)
def test_refused_annotations(annotation, text):
    with pytest.raises(TypeError) as info:
        schema(annotation)
    assert type(info.value) is TypeError
    assert str(info.value) == "argument 'schema': " + text


def test_exceptions_from_python_code_pass_unchanged():
    class Boom(Exception):
        pass

    class Meta(type):
        @property
        def __dataclass_fields__(cls):
            raise Boom("fields")

    class Odd(metaclass=Meta):
        pass

    with pytest.raises(Boom, match="^fields$"):
        schema(Odd)

    @dataclass
    class Factory:
        x: list[int] = field(default_factory=lambda: 1 / 0)

    with pytest.raises(ZeroDivisionError):
        schema(Factory)


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: dataclasses.make_dataclass("my-point", [("x", int)]),
         "dataclass {cls!r}: 'my-point' is not a valid Avro record name "
         "(letters, digits and underscores, not starting with a digit)"),
        (lambda: dataclasses.make_dataclass("Café", [("x", int)]),
         "dataclass {cls!r}: 'Café' is not a valid Avro record name "
         "(letters, digits and underscores, not starting with a digit)"),
        (lambda: dataclasses.make_dataclass("string", [("x", int)]),
         "dataclass {cls!r}: 'string' is not a valid Avro record name "
         "(it names an Avro primitive type)"),
        (lambda: dataclasses.make_dataclass("P", [("café", int)]),
         "dataclass {cls!r}: field 'café' is not a valid Avro field name "
         "(letters, digits and underscores, not starting with a digit)"),
    ],
)
def test_invalid_avro_names(make, text):
    cls = make()
    with pytest.raises(ValueError) as info:
        schema(cls)
    assert str(info.value) == text.format(cls=cls)


def test_dotted_dataclass_name_gives_a_namespace():
    cls = dataclasses.make_dataclass("geo.Place", [("lat", float)])
    assert declaration(cls)["name"] == "Place"
    assert declaration(cls)["namespace"] == "geo"


def test_multiply_defined_schema():
    other_point = dataclasses.make_dataclass("Point", [("x", float)])

    @dataclass
    class Pair:
        a: Point
        b: other_point  # type: ignore[valid-type]

    with pytest.raises(VANDOPyError) as info:
        PythonSchema(Pair, "snappy", True)  # found before the codec is looked at
    assert info.value.message == "multiply-defined schema"
    assert info.value.error_type == DEDUP_ERROR


def test_failed_construction_holds_no_references():
    @dataclass
    class Inner:
        x: int

    @dataclass
    class Bad:
        inner: Inner
        inners: list[Inner]
        y: typing.Optional[int]

    inner_other = dataclasses.make_dataclass("Inner", [("z", str)])

    @dataclass
    class Clash:
        a: Inner
        b: inner_other  # type: ignore[valid-type]

    cases = [(Bad, "null", TypeError), (list[Bad], "null", TypeError),
             (Clash, "null", VANDOPyError), (Inner, "zip", ValueError)]
    before = sys.getrefcount(Inner), sys.getrefcount(Bad), sys.getrefcount(Clash)
    for case in cases:
        with pytest.raises(case[2]):
            PythonSchema(case[0], case[1], True)
    assert (sys.getrefcount(Inner), sys.getrefcount(Bad), sys.getrefcount(Clash)) == before
    s = schema(dict[str, list[Inner]])
    assert sys.getrefcount(Inner) > before[0]
    del s
    assert sys.getrefcount(Inner) == before[0]


def test_schema_kept_on_its_own_dataclass_is_collected():
    @dataclass
    class Node:
        x: int

    Node.schema = schema(list[Node])  # type: ignore[attr-defined]
    alive = weakref.ref(Node)
    del Node
    gc.collect()
    assert alive() is None


# --- field order and defaults --------------------------------------------------------------------

CALLS = []


def counted_tags() -> list[str]:
    CALLS.append(1)
    return ["t%d" % len(CALLS)]


@dataclass
class Settings:
    zeta: int
    alpha: str = "a"
    mid: list[int] = field(default_factory=lambda: [1, -129])
    when: datetime.datetime = datetime.datetime(2024, 1, 1, 1, 0, 0, 999, tzinfo=UTC)
    where: Point = field(default_factory=lambda: Point(3, 4))
    blob: bytes = b"\x00\xff"
    flag: bool = False
    tags: list[str] = field(default_factory=counted_tags)
    # Not carried: these do not convert under the field's schema.
    naive: datetime.datetime = datetime.datetime(2024, 1, 1)
    ratio: float = math.nan
    count: float = 1
    pair: list[int] = (1, 2)  # type: ignore[assignment]


def test_fields_keep_declared_order_and_carry_defaults():
    CALLS.clear()
    fields = declaration(Settings)["fields"]
    assert [f["name"] for f in fields] == [f.name for f in dataclasses.fields(Settings)]
    defaults = {f["name"]: f["default"] for f in fields if "default" in f}
    assert defaults == {
        "alpha": "a",
        "mid": [{"bytes": "\u0001"}, {"bytes": "\u00ff\u007f"}],
        "when": 1704070800000,
        "where": {"x": {"bytes": "\u0003"}, "y": {"bytes": "\u0004"}},
        "blob": "\u0000\u00ff",
        "flag": False,
        "tags": ["t1"],
    }
    assert len(CALLS) == 1


def test_defaults_fill_fields_missing_from_the_writer():
    """A reader (fastavro) resolving an old record against the derived schema takes the defaults."""
    reader = json.loads(hooks.schema_json(schema(Settings)))
    writer = reader | {"fields": [f for f in reader["fields"] if "default" not in f]}
    assert [f["name"] for f in writer["fields"]] == ["zeta", "naive", "ratio", "count", "pair"]
    data = fastavro_bytes(writer, {"zeta": {"bytes": b"\x07"}, "naive": 0, "ratio": 0.0,
                                   "count": 0.0, "pair": []})
    got = fastavro.schemaless_reader(io.BytesIO(data), fastavro.parse_schema(writer),
                                     fastavro.parse_schema(reader))
    assert got["mid"] == [{"bytes": b"\x01"}, {"bytes": b"\xff\x7f"}]
    assert got["when"] == 1704070800000  # fastavro hands defaults over as they are declared
    assert got["where"] == {"x": {"bytes": b"\x03"}, "y": {"bytes": b"\x04"}}


def test_dataclass_used_twice_calls_its_factory_once():
    @dataclass
    class Stamp:
        tags: list[str] = field(default_factory=counted_tags)

    @dataclass
    class Both:
        first: Stamp
        second: Stamp

    CALLS.clear()
    fields = declaration(Both)["fields"]  # the two definitions agree, so no multiply-defined
    assert fields[1]["type"] == "Stamp"
    assert len(CALLS) == 1


def test_declaration_is_the_same_in_every_process():
    code = ("import json, dataclasses; from vando_declare_service_py import _testing; "
            "from vando_declare_service_py.storage.record import PythonSchema; "
            "C = dataclasses.make_dataclass('C', [(n, int) for n in 'qwertyuiopasdfgh']); "
            "print(_testing.schema_json(PythonSchema(C, 'null', True)))")

    def declaration_under(seed: str) -> str:
        result = child_process.run([sys.executable, "-c", code], text=True,
                                   env=child_process.environment(PYTHONHASHSEED=seed))
        assert result.returncode == 0, result.stderr
        return result.stdout

    texts = {declaration_under(seed) for seed in ["1", "2", "3"]}
    assert len(texts) == 1
    assert [f["name"] for f in json.loads(texts.pop())["fields"]] == list("qwertyuiopasdfgh")


# --- records: Avro bytes -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "value, stored",
    [
        (0, b"\x00"), (-1, b"\xff"), (1, b"\x01"), (127, b"\x7f"), (128, b"\x00\x80"),
        (-128, b"\xff\x80"), (-129, b"\xff\x7f"), (255, b"\x00\xff"),
        (2**63 - 1, b"\x7f" + b"\xff" * 7), (-(2**63), b"\xff\x80" + b"\x00" * 7),
        (2**64, b"\x01" + b"\x00" * 8), (-(2**100), b"\xf0" + b"\x00" * 12),
        (Colour.RED, b"\x01"),
    ],
)
def test_int_record_bytes(value, stored):
    s = schema(int)
    data = hooks.encode(s, value)
    assert data == fastavro_bytes(INT_RECORD, {"bytes": stored})
    assert hooks.decode(s, data) == value
    assert type(hooks.decode(s, data)) is int


def test_dataclass_record_matches_fastavro():
    value = Shape(
        name="tri", corners=[Point(0, 0), Point(-5, 2**70)], labels={"apex": Point(1, 1)},
        created=datetime.datetime(2024, 5, 6, 7, 8, 9, 123456,
                                  tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
        raw=b"\x00\x01", scale=0.5, closed=True, nothing=None)
    s = schema(Shape)

    def as_int(n: int) -> dict[str, bytes]:
        return {"bytes": n.to_bytes(n.bit_length() // 8 + 1, "big", signed=True)}

    def as_point(p: Point) -> dict[str, Any]:
        return {"x": as_int(p.x), "y": as_int(p.y)}

    datum = {"name": "tri", "corners": [as_point(p) for p in value.corners],
             "labels": {"apex": as_point(value.labels["apex"])}, "created": value.created,
             "raw": b"\x00\x01", "scale": 0.5, "closed": True, "nothing": None}
    data = hooks.encode(s, value)
    assert data == fastavro_bytes(json.loads(hooks.schema_json(s)), datum)
    back = hooks.decode(s, data)
    # Milliseconds only, in UTC.
    assert back == dataclasses.replace(value, created=datetime.datetime(
        2024, 5, 6, 5, 8, 9, 123000, tzinfo=UTC))
    assert back.created.utcoffset() == datetime.timedelta(0)


def same(a: Any, b: Any) -> bool:
    """Equality that takes a NaN to equal a NaN."""
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if isinstance(a, list) and isinstance(b, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict) and isinstance(b, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if dataclasses.is_dataclass(a) and type(a) is type(b):
        return same(dataclasses.asdict(a), dataclasses.asdict(b))
    return type(a) is type(b) and a == b


@dataclass
class Bag:
    points: dict[str, list[Point]]
    when: list[datetime.datetime]
    blobs: dict[str, bytes]
    ratio: float


aware = st.datetimes(
    min_value=datetime.datetime(1, 1, 2), max_value=datetime.datetime(9999, 12, 30),
    timezones=st.integers(-1439, 1439).map(
        lambda minutes: datetime.timezone(datetime.timedelta(minutes=minutes))),
).map(lambda d: d.replace(microsecond=d.microsecond // 1000 * 1000))
big_ints = st.one_of(st.integers(), st.integers(min_value=-(2**300), max_value=2**300))
points = st.builds(Point, big_ints, big_ints)

ROUND_TRIPS = [
    (int, big_ints),
    (float, st.floats()),
    (bytes, st.binary()),
    (str, st.text()),
    (datetime.datetime, aware),
    (list[bool], st.lists(st.booleans())),
    (dict[str, list[Point]], st.dictionaries(st.text(), st.lists(points, max_size=3), max_size=3)),
    (Bag, st.builds(Bag, st.dictionaries(st.text(), st.lists(points, max_size=3), max_size=3),
                    st.lists(aware, max_size=3), st.dictionaries(st.text(), st.binary()),
                    st.floats())),
]


@pytest.mark.parametrize("annotation, values", ROUND_TRIPS, ids=lambda x: str(x)[:30])
@given(data=st.data())
def test_round_trip(annotation, values, data):
    s = schema(annotation)
    value = data.draw(values)
    back = hooks.decode(s, hooks.encode(s, value))
    assert same(back, value)
    if isinstance(value, datetime.datetime):
        assert back.tzinfo == UTC


# --- records: conversion errors ------------------------------------------------------------------


class BadBytes(int):
    def to_bytes(self, *args: Any, **kwargs: Any) -> Any:  # type: ignore[override]
        return "not bytes"


@pytest.mark.parametrize(
    "value, error, text",
    [
        ((1, 2), TypeError, "argument 'value': 'tuple' object cannot be converted to 'Record'"),
        ({1}, TypeError, "argument 'value': 'set' object cannot be converted to 'Record'"),
        (datetime.date(2024, 1, 1), TypeError,
         "argument 'value': 'date' object cannot be converted to 'Record'"),
        ([Point(1, 2), object()], TypeError,
         "argument 'value': 'object' object cannot be converted to 'Record'"),
        ({"a": {1: 2}}, TypeError, "argument 'value': 'int' object cannot be converted to 'str'"),
        (BadBytes(5), TypeError, "argument 'value': 'str' object cannot be converted to 'PyBytes'"),
        ([datetime.datetime(2024, 1, 1)], ValueError, "datetime has no timezone"),
    ],
)
def test_object_conversion_errors(value, error, text):
    with pytest.raises(error) as info:
        hooks.encode(schema(list[int]), value)
    assert type(info.value) is error
    assert str(info.value) == text


def test_self_containing_values_and_dataclasses_fail_with_recursion_error():
    loop: list[Any] = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        hooks.encode(schema(list[int]), loop)

    @dataclass
    class Tree:
        children: list[int]

    Tree.__dataclass_fields__["children"].type = list[Tree]
    with pytest.raises(RecursionError):
        schema(Tree)


def test_values_that_do_not_fit_the_schema_fail_when_encoded():
    assert hooks.encode(schema(bool), True) == b"\x01"
    for annotation, value in [(int, True), (float, 1), (Point, {"x": 1, "y": 2})]:
        with pytest.raises(VANDOPyError) as info:
            hooks.encode(schema(annotation), value)
        assert info.value.message.startswith("value does not match schema")


@pytest.mark.parametrize(
    "writer, datum, annotation, expected",
    [
        ("long", 5, str, 5),  # scalars convert by their own kind whatever the initialiser says
        ("int", -7, Point, -7),
        ("float", 1.5, int, 1.5),
        ({"type": "enum", "name": "E", "symbols": ["A", "B"]}, "B", int, "B"),
        ({"type": "fixed", "name": "F", "size": 2}, b"ab", int, b"ab"),
        (["null", "string"], "x", int, "x"),
        # The int record's field name is not checked; fixed and decimal bytes are taken too.
        ({"type": "record", "name": "I", "fields": [{"name": "b", "type": "bytes"}]},
         {"b": b"\xff\x00"}, int, -256),
        ({"type": "record", "name": "I", "fields": [
            {"name": "b", "type": {"type": "fixed", "name": "F3", "size": 3}}]},
         {"b": b"\x00\x01\x00"}, int, 256),
        ({"type": "record", "name": "I", "fields": [
            {"name": "b", "type": {"type": "bytes", "logicalType": "decimal", "precision": 4}}]},
         {"b": decimal.Decimal(1234)}, int, 1234),
    ],
)
def test_decoded_values_convert_by_kind(writer, datum, annotation, expected):
    got = hooks.decode(schema(annotation), fastavro_bytes(writer, datum), json.dumps(writer))
    assert type(got) is type(expected) and got == expected


def record_of(*fields: tuple[str, Any]) -> dict[str, Any]:
    return {"type": "record", "name": "R", "fields": [{"name": n, "type": t} for n, t in fields]}


@pytest.mark.parametrize(
    "writer, datum, annotation, error, text",
    [
        ({"type": "array", "items": "long"}, [1], Point, ValueError, "schema mismatch"),
        ({"type": "map", "values": "long"}, {"a": 1}, list[int], ValueError, "schema mismatch"),
        (record_of(("x", INT_RECORD), ("z", "long")), {"x": {"bytes": b"\x01"}, "z": 2}, Point,
         TypeError, "Unrecognised field 'z'"),
        (record_of(("a", "bytes"), ("b", "bytes")), {"a": b"", "b": b""}, int, ValueError,
         "unrecognised record type"),
        (record_of(("a", "long")), {"a": 1}, int, ValueError, "unrecognised record type"),
        (record_of(("a", "long")), {"a": 1}, str, ValueError, "unrecognised record type"),
        (TIMESTAMP, 2**62, datetime.datetime, ValueError, "4611686018427387904 out-of-range"),
        ({"type": "int", "logicalType": "date"}, 1, int, NotImplementedError, "date"),
        ({"type": "bytes", "logicalType": "decimal", "precision": 3}, decimal.Decimal(1), int,
         NotImplementedError, "decimal"),
        ({"type": "int", "logicalType": "time-millis"}, 1, int, NotImplementedError,
         "time millis"),
        ({"type": "long", "logicalType": "time-micros"}, 1, int, NotImplementedError,
         "time micros"),
        ({"type": "long", "logicalType": "timestamp-micros"}, 1, int, NotImplementedError,
         "timestamp micros"),
        ({"type": "long", "logicalType": "local-timestamp-millis"}, 1, int, NotImplementedError,
         "local timestamp millis"),
        ({"type": "long", "logicalType": "local-timestamp-micros"}, 1, int, NotImplementedError,
         "local timestamp micros"),
        ({"type": "fixed", "name": "D", "size": 12, "logicalType": "duration"},
         b"\x00" * 12, int, NotImplementedError, "duration"),
        ({"type": "string", "logicalType": "uuid"}, "12345678-1234-1234-1234-123456789abc", str,
         NotImplementedError, "uuid"),
        # A failure deep inside aborts the whole value.
        ({"type": "array",
          "items": {"type": "map", "values": {"type": "int", "logicalType": "date"}}},
         [{"a": 1}], list[dict[str, int]], NotImplementedError, "date"),
    ],
)
def test_decoded_value_errors(writer, datum, annotation, error, text):
    with pytest.raises(error) as info:
        hooks.decode(schema(annotation), fastavro_bytes(writer, datum), json.dumps(writer))
    assert type(info.value) is error
    assert str(info.value) == text


def test_datetimes_beyond_python_fail_when_built():
    ms = 253402300800000  # 10000-01-01T00:00:00Z: a supported instant, but no Python datetime
    with pytest.raises(ValueError, match="year 10000 is out of range"):
        hooks.decode(schema(datetime.datetime), fastavro_bytes(TIMESTAMP, ms),
                     json.dumps(TIMESTAMP))


def test_building_the_dataclass():
    class Refused(Exception):
        pass

    @dataclass
    class Checked:
        x: int
        y: int = 9

        def __post_init__(self) -> None:
            if self.x < 0:
                raise Refused(self.x)

    s = schema(Checked)
    only_x = record_of(("x", INT_RECORD))
    # A field the stored record lacks takes the dataclass's default.
    assert hooks.decode(s, fastavro_bytes(only_x, {"x": {"bytes": b"\x02"}}),
                        json.dumps(only_x)) == Checked(2, 9)
    # The constructor's own exception is what the conversion fails with.
    unchecked = object.__new__(Checked)
    unchecked.__dict__.update(x=-1, y=0)
    with pytest.raises(Refused):
        hooks.decode(s, hooks.encode(s, unchecked))
    only_y = record_of(("y", INT_RECORD))
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'x'"):
        hooks.decode(s, fastavro_bytes(only_y, {"y": {"bytes": b"\x02"}}), json.dumps(only_y))


def test_stored_fields_in_any_order_reach_their_parameters():
    swapped = record_of(("y", INT_RECORD), ("x", "VANDO.Python.int"))
    got = hooks.decode(schema(Point), fastavro_bytes(swapped, {"y": {"bytes": b"\x02"},
                                                               "x": {"bytes": b"\x01"}}),
                       json.dumps(swapped))
    assert got == Point(1, 2)


def test_a_value_that_fails_to_convert_builds_no_dataclass():
    built = []

    @dataclass
    class Inner:
        x: int

        def __post_init__(self) -> None:
            built.append(self.x)

    @dataclass
    class Outer:
        inner: Inner
        later: list[Inner]

    inner = {"type": "record", "name": "Inner", "fields": [{"name": "x", "type": INT_RECORD}]}
    # The failure (an unknown field) comes after a complete Inner, in the second field.
    wider = {"type": "record", "name": "Wider", "fields": [
        {"name": "x", "type": "VANDO.Python.int"}, {"name": "unknown", "type": "long"}]}
    writer = record_of(("inner", inner), ("later", {"type": "array", "items": wider}))
    datum = {"inner": {"x": {"bytes": b"\x01"}},
             "later": [{"x": {"bytes": b"\x02"}, "unknown": 3}]}
    with pytest.raises(TypeError, match="Unrecognised field 'unknown'"):
        hooks.decode(schema(Outer), fastavro_bytes(writer, datum), json.dumps(writer))
    assert built == []
    good = {"inner": {"x": {"bytes": b"\x01"}}, "later": [{"x": {"bytes": b"\x02"}}]}
    good_writer = record_of(("inner", inner), ("later", {"type": "array", "items": "Inner"}))
    assert hooks.decode(schema(Outer), fastavro_bytes(good_writer, good),
                        json.dumps(good_writer)) == Outer(Inner(1), [Inner(2)])
    assert built == [1, 2, 1, 2]  # the two Inners of the result (and of the comparison)
