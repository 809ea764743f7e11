"""The vando-avro tool against two independent Avro implementations (the `avro` and `fastavro`
packages): byte-for-byte binary encodings, reading what they write, schema resolution, canonical
forms and fingerprints, and the tool's error lines."""

import datetime
import decimal
import io
import json
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field
from typing import Any

import avro.io
import avro.schema
import fastavro
import pytest
from fastavro.schema import fingerprint, to_parsing_canonical_form

import child_process

TOOL = shutil.which("vando-avro", path=os.path.dirname(sys.executable))

SAME = object()  # the Python datum is the JSON-encoded datum itself


@pytest.fixture(scope="module")
def tool() -> str:
    assert TOOL is not None, "vando-avro is not installed next to the interpreter"
    return TOOL


def run(tool: str, args: list[str], stdin: bytes = b"") -> subprocess.CompletedProcess[bytes]:
    return child_process.run([tool, *args], input=stdin)


def ok(proc: subprocess.CompletedProcess[bytes]) -> bytes:
    assert proc.returncode == 0, proc.stderr.decode()
    assert proc.stderr == b""
    return proc.stdout


def schema_file(tmp_path: Any, schema: Any, name: str = "schema.avsc") -> str:
    path = tmp_path / name
    path.write_text(json.dumps(schema))
    return str(path)


def avro_write(schema: Any, datum: Any) -> bytes:
    out = io.BytesIO()
    writer = avro.io.DatumWriter(avro.schema.parse(json.dumps(schema)))
    writer.write(datum, avro.io.BinaryEncoder(out))
    return out.getvalue()


def fastavro_write(schema: Any, datum: Any) -> bytes:
    out = io.BytesIO()
    fastavro.schemaless_writer(out, fastavro.parse_schema(schema), datum)
    return out.getvalue()


def fastavro_read(writer: Any, reader: Any, data: bytes) -> Any:
    return fastavro.schemaless_reader(
        io.BytesIO(data), fastavro.parse_schema(writer), fastavro.parse_schema(reader)
    )


@dataclass
class Case:
    id: str
    schema: Any
    json: Any  # the datum in the Avro JSON encoding (as Python JSON data)
    datum: Any = field(default=SAME)  # the same datum for the avro and fastavro writers

    def py(self) -> Any:
        return self.json if self.datum is SAME else self.datum


def fixed(name: str, size: int, **extra: Any) -> dict[str, Any]:
    return {"type": "fixed", "name": name, "size": size, **extra}


POINT = {
    "type": "record",
    "name": "Point",
    "namespace": "geo",
    "fields": [{"name": "x", "type": "double"}, {"name": "y", "type": "double"}],
}
COLOR = {"type": "enum", "name": "Color", "namespace": "paint", "symbols": ["RED", "GREEN", "BLUE"]}
LIST = {
    "type": "record",
    "name": "Node",
    "fields": [{"name": "v", "type": "int"}, {"name": "next", "type": ["null", "Node"]}],
}
UTC = datetime.timezone.utc

CASES = [
    Case("null", "null", None),
    Case("boolean", {"type": "array", "items": "boolean"}, [True, False]),
    Case("int", {"type": "array", "items": "int"}, [0, -1, 63, -64, 2147483647, -2147483648]),
    Case("long", {"type": "array", "items": "long"}, [64, 9223372036854775807, -(2**63)]),
    Case("float", {"type": "array", "items": "float"}, [1.5, -0.25, 3.4028234663852886e38, 0.0]),
    Case("double", {"type": "array", "items": "double"}, [0.1, -1e308, 5e-324, -0.0]),
    Case("double-nan", "double", "NaN", float("nan")),
    Case("double-inf", {"type": "array", "items": "double"}, ["Infinity", "-Infinity"],
         [float("inf"), float("-inf")]),
    Case("bytes", "bytes", "\x00\xff\x80a", b"\x00\xff\x80a"),
    Case("bytes-empty", "bytes", "", b""),
    Case("string", {"type": "array", "items": "string"}, ["", "h\u00e9llo \u2713 \U0001f600", "\x00"]),
    Case("fixed", fixed("F4", 4, namespace="a.b"), "\x01\x02\xfe\xff", b"\x01\x02\xfe\xff"),
    Case("enum", COLOR, "BLUE"),
    Case("array-empty", {"type": "array", "items": "string"}, []),
    Case("map", {"type": "map", "values": "long"}, {"a": 1, "\u00e9": -2}),
    Case("map-empty", {"type": "map", "values": "string"}, {}),
    Case("nested-containers", {"type": "array", "items": {"type": "map", "values": {"type": "array", "items": "int"}}},
         [{"k": [1, 2], "l": []}, {}]),
    Case("union-null", ["null", "string"], None),
    Case("union-string", ["null", "string"], {"string": "x"}, "x"),
    Case("union-primitives", {"type": "array", "items": ["int", "string", "boolean", "bytes"]},
         [{"int": 1}, {"string": "s"}, {"boolean": False}, {"bytes": "\xff"}],
         [1, "s", False, b"\xff"]),
    Case("union-double", {"type": "array", "items": ["null", "double"]},
         [{"double": 2.5}, None], [2.5, None]),
    Case("union-named", {"type": "array", "items": ["null", POINT, COLOR]},
         [{"geo.Point": {"x": 1.0, "y": -2.0}}, {"paint.Color": "GREEN"}, None],
         [{"x": 1.0, "y": -2.0}, "GREEN", None]),
    Case("union-containers", {"type": "array", "items": [{"type": "array", "items": "int"}, {"type": "map", "values": "int"}]},
         [{"array": [1]}, {"map": {"a": 2}}], [[1], {"a": 2}]),
    Case("record", POINT, {"x": 0.5, "y": 1e100}),
    Case(
        "record-nested-named",
        {
            "type": "record",
            "name": "Shape",
            "namespace": "geo",
            "fields": [
                {"name": "origin", "type": POINT},
                {"name": "corners", "type": {"type": "array", "items": "Point"}},
                {"name": "fill", "type": COLOR},
                {"name": "stroke", "type": ["null", "paint.Color"]},
                {"name": "id", "type": fixed("Id", 2)},
                {"name": "alt", "type": "Id"},
                {"name": "tags", "type": {"type": "map", "values": ["null", "geo.Point"]}},
            ],
        },
        {
            "origin": {"x": 0.0, "y": 0.0},
            "corners": [{"x": 1.0, "y": 2.0}],
            "fill": "RED",
            "stroke": {"paint.Color": "BLUE"},
            "id": "\x00\x01",
            "alt": "\xff\xfe",
            "tags": {"p": {"geo.Point": {"x": 3.0, "y": 4.0}}, "n": None},
        },
        {
            "origin": {"x": 0.0, "y": 0.0},
            "corners": [{"x": 1.0, "y": 2.0}],
            "fill": "RED",
            "stroke": "BLUE",
            "id": b"\x00\x01",
            "alt": b"\xff\xfe",
            "tags": {"p": {"x": 3.0, "y": 4.0}, "n": None},
        },
    ),
    Case("record-recursive", LIST, {"v": 1, "next": {"Node": {"v": 2, "next": None}}},
         {"v": 1, "next": {"v": 2, "next": None}}),
    Case("record-empty", {"type": "record", "name": "E", "fields": []}, {}),
    # Logical types, where both packages agree: the JSON encoding is the underlying type's.
    Case("date", {"type": "int", "logicalType": "date"}, 18262, datetime.date(2020, 1, 1)),
    Case("date-before-epoch", {"type": "int", "logicalType": "date"}, -1, datetime.date(1969, 12, 31)),
    Case("time-millis", {"type": "int", "logicalType": "time-millis"}, 45296789,
         datetime.time(12, 34, 56, 789000)),
    Case("time-micros", {"type": "long", "logicalType": "time-micros"}, 45296789012,
         datetime.time(12, 34, 56, 789012)),
    Case("timestamp-millis", {"type": "long", "logicalType": "timestamp-millis"}, 1577836800123,
         datetime.datetime(2020, 1, 1, 0, 0, 0, 123000, tzinfo=UTC)),
    Case("timestamp-micros", {"type": "long", "logicalType": "timestamp-micros"}, -1,
         datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    Case("decimal-bytes", {"type": "bytes", "logicalType": "decimal", "precision": 9, "scale": 2},
         "\x85", decimal.Decimal("-1.23")),
    Case("decimal-fixed", fixed("Money", 4, logicalType="decimal", precision=8, scale=3),
         "\x00\x01\xe2\x40", decimal.Decimal("123.456")),
    Case("decimal-negative-fixed", fixed("Neg", 3, logicalType="decimal", precision=6, scale=0),
         "\xff\xff\x85", decimal.Decimal("-123")),
    Case("uuid", {"type": "string", "logicalType": "uuid"}, "01234567-89ab-cdef-0123-456789abcdef"),
    Case("logical-in-union", ["null", {"type": "int", "logicalType": "date"}], {"int": 1},
         datetime.date(1970, 1, 2)),
]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_encode_matches_both_packages(tool: str, tmp_path: Any, case: Case) -> None:
    path = schema_file(tmp_path, case.schema)
    ours = ok(run(tool, ["encode", path], json.dumps(case.json).encode()))
    assert ours == avro_write(case.schema, case.py())
    assert ours == fastavro_write(case.schema, case.py())


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.id)
def test_decode_reads_what_they_write(tool: str, tmp_path: Any, case: Case) -> None:
    path = schema_file(tmp_path, case.schema)
    for data in (avro_write(case.schema, case.py()), fastavro_write(case.schema, case.py())):
        out = ok(run(tool, ["decode", path], data))
        assert out.endswith(b"\n") and out.count(b"\n") == 1
        assert json.loads(out) == case.json


@dataclass
class Resolution:
    id: str
    writer: Any
    reader: Any
    datum: Any  # as the fastavro writer takes it
    expected: Any  # our output: the datum under the reader schema, in the JSON encoding


def rec(name: str, fields: list[Any], **extra: Any) -> dict[str, Any]:
    return {"type": "record", "name": name, "fields": fields, **extra}


RESOLUTIONS = [
    Resolution("int-to-long", "int", "long", -7, -7),
    Resolution("int-to-float", "int", "float", 16777216, 16777216.0),
    Resolution("long-to-double", "long", "double", 2**53, 2.0**53),
    Resolution("float-to-double", "float", "double", 0.1, 0.10000000149011612),
    Resolution("string-to-bytes", "string", "bytes", "\u00e9", "\xc3\xa9"),
    Resolution("bytes-to-string", "bytes", "string", b"ok", "ok"),
    Resolution(
        "record-fields",
        rec("R", [{"name": "a", "type": "int"}, {"name": "gone", "type": "string"},
                  {"name": "b", "type": "float"}]),
        rec("R", [{"name": "b", "type": "double"}, {"name": "a", "type": "long"},
                  {"name": "added", "type": ["null", "int"], "default": None},
                  {"name": "more", "type": {"type": "array", "items": "int"}, "default": [1, 2]}]),
        {"a": 1, "gone": "x", "b": 2.5},
        {"b": 2.5, "a": 1, "added": None, "more": [1, 2]},
    ),
    Resolution(
        "record-alias",
        rec("Old", [{"name": "x", "type": "int"}], namespace="n"),
        rec("New", [{"name": "y", "type": "int", "aliases": ["x"]}], namespace="n", aliases=["Old"]),
        {"x": 4},
        {"y": 4},
    ),
    Resolution(
        "enum-default",
        {"type": "enum", "name": "E", "symbols": ["A", "B", "C"]},
        {"type": "enum", "name": "E", "symbols": ["B", "A"], "default": "A"},
        "C",
        "A",
    ),
    Resolution(
        "enum-known-symbol",
        {"type": "enum", "name": "E", "symbols": ["A", "B", "C"]},
        {"type": "enum", "name": "E", "symbols": ["B", "A"], "default": "A"},
        "B",
        "B",
    ),
    Resolution("union-to-union-promoted", ["null", "int"], ["null", "long"], 3, {"long": 3}),
    Resolution("union-null-branch", ["null", "int"], ["string", "null"], None, None),
    Resolution("union-reordered", ["string", "int"], ["int", "string"], "x", {"string": "x"}),
    Resolution("plain-to-union", "int", ["null", "string", "long"], 3, {"long": 3}),
    Resolution("union-to-plain", ["null", "int"], "double", 3, 3.0),
    Resolution("union-named-branch", ["null", rec("P", [{"name": "v", "type": "int"}])],
               ["null", rec("P", [{"name": "v", "type": "long"}])], {"v": 1}, {"P": {"v": 1}}),
    Resolution("array-items", {"type": "array", "items": "int"}, {"type": "array", "items": "double"},
               [1, 2], [1.0, 2.0]),
    Resolution("map-values", {"type": "map", "values": "int"}, {"type": "map", "values": "long"},
               {"k": 9}, {"k": 9}),
    Resolution("fixed", fixed("F", 2), fixed("F", 2), b"\x00\xff", "\x00\xff"),
]


@pytest.mark.parametrize("case", RESOLUTIONS, ids=lambda c: c.id)
def test_resolution_agrees_with_fastavro(tool: str, tmp_path: Any, case: Resolution) -> None:
    writer = schema_file(tmp_path, case.writer, "writer.avsc")
    reader = schema_file(tmp_path, case.reader, "reader.avsc")
    data = fastavro_write(case.writer, case.datum)
    out = ok(run(tool, ["decode", writer, reader], data))
    assert json.loads(out) == case.expected
    # fastavro's reading of the same bytes, written back under the reader schema, must be what
    # our result encodes to under it.
    theirs = fastavro_write(case.reader, fastavro_read(case.writer, case.reader, data))
    assert ok(run(tool, ["encode", reader], out)) == theirs


@pytest.mark.parametrize(
    "schema",
    [
        "int",
        {"type": "int", "logicalType": "date", "doc": "dropped"},
        POINT,
        LIST,
        {"type": "map", "values": ["null", COLOR]},
        rec("R", [{"name": "f", "type": fixed("F", 3, namespace="x", aliases=["G"]), "default": "abc",
                   "order": "descending"}], namespace="a.b", doc="d"),
    ],
    ids=["primitive", "logical", "record", "recursive", "map-union-enum", "attributes"],
)
def test_canonical_form_and_fingerprint_match_fastavro(tool: str, tmp_path: Any, schema: Any) -> None:
    path = schema_file(tmp_path, schema)
    canonical = to_parsing_canonical_form(fastavro.parse_schema(schema))
    assert ok(run(tool, ["canonical", path])) == canonical.encode() + b"\n"
    expected = int.from_bytes(bytes.fromhex(fingerprint(canonical, "CRC-64-AVRO")), "little", signed=True)
    assert ok(run(tool, ["fingerprint", path])) == f"{expected}\n".encode()


def test_fingerprint_of_null_is_the_published_vector(tool: str, tmp_path: Any) -> None:
    assert ok(run(tool, ["fingerprint", schema_file(tmp_path, "null")])) == b"7195948357588979594\n"


USAGE = (
    "vando-avro: usage: vando-avro canonical SCHEMA | fingerprint SCHEMA | encode SCHEMA | "
    "decode WRITER_SCHEMA [READER_SCHEMA]"
)


def test_errors_are_one_line_and_status_1(tool: str, tmp_path: Any) -> None:
    int_schema = schema_file(tmp_path, "int", "int.avsc")
    opt = schema_file(tmp_path, ["null", "int"], "opt.avsc")
    bad = schema_file(tmp_path, {"type": "record", "name": "R"}, "bad.avsc")
    point = schema_file(tmp_path, POINT, "point.avsc")
    missing = str(tmp_path / "missing.avsc")
    cases = [
        ([], b"", USAGE),
        (["frobnicate", int_schema], b"", USAGE),
        (["encode"], b"", USAGE),
        (["canonical", int_schema, int_schema], b"", USAGE),
        (["decode", int_schema, int_schema, int_schema], b"", USAGE),
        (["canonical", missing], b"", f"vando-avro: cannot open '{missing}'"),
        (["fingerprint", bad], b"", f"vando-avro: {bad}: missing attribute 'fields' in record 'R'"),
        (["encode", int_schema], b'"x"',
         'vando-avro: JSON datum does not match schema: expected int, found string "x"'),
        (["encode", point], b'{"x": 1}',
         "vando-avro: JSON datum does not match schema at 'y': missing field without a default"),
        (["encode", int_schema], b"1 2", "vando-avro: trailing characters at line 1 column 3"),
        (["decode", int_schema], b"\x80", "vando-avro: invalid datum: unexpected end of input in a varint"),
        (["decode", int_schema], b"\x02\x02", "vando-avro: invalid datum: 1 trailing bytes after the datum"),
        (["decode", opt, int_schema], b"\x00",
         "vando-avro: schema resolution failed: writer's null does not match reader's int"),
    ]
    for args, stdin, message in cases:
        proc = run(tool, args, stdin)
        assert (proc.returncode, proc.stdout, proc.stderr.decode()) == (1, b"", message + "\n"), args
