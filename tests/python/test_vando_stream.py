"""The vando-stream tool over stream database files built here with sqlite3 and fastavro: counts,
the JSON lines of `dump` for the kinds of values a stream holds, --from / --limit, the compact
binary format options, the error lines, that the file is never changed, --follow while this
process pushes; and --platform against the fake platform."""

import base64
import datetime
import hashlib
import io
import json
import os
import sqlite3
import subprocess
import sys
import uuid
from decimal import Decimal
from pathlib import Path
from typing import Any

import fastavro
import pytest
from fastavro.schema import to_parsing_canonical_form

import child_process

TOOL = Path(os.environ.get("VANDO_STREAM_TOOL") or Path(sys.prefix) / "bin" / "vando-stream")

TABLES = [
    "CREATE TABLE IF NOT EXISTS state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS data (id INTEGER PRIMARY KEY, state LONGBLOB NOT NULL, "
    "state_schema INTEGER NOT NULL, output LONGBLOB NOT NULL, output_schema INTEGER NOT NULL, "
    "FOREIGN KEY(state_schema) REFERENCES state_schemata(id), "
    "FOREIGN KEY(output_schema) REFERENCES output_schemata(id))",
]

INT = {
    "type": "record",
    "name": "int",
    "namespace": "VANDO.Python",
    "doc": "Avro record representing a Python int",
    "fields": [
        {
            "name": "bytes",
            "type": "bytes",
            "doc": "Big-endian 2's-complement byte-array representation",
            "order": "ignore",
        }
    ],
}
LONG = "long"

UTC = datetime.timezone.utc


def py_int(n: int) -> dict[str, bytes]:
    return {"bytes": n.to_bytes(n.bit_length() // 8 + 1, "big", signed=True)}


# CRC-64-AVRO, as the Avro specification defines the schema fingerprint.
_EMPTY = 0xC15D213AA4D7A795
_TABLE = []
for _i in range(256):
    _fp = _i
    for _ in range(8):
        _fp = (_fp >> 1) ^ (_EMPTY & -(_fp & 1))
    _TABLE.append(_fp)


def crc64(data: bytes) -> int:
    fp = _EMPTY
    for b in data:
        fp = (fp >> 8) ^ _TABLE[(fp ^ b) & 0xFF]
    return fp


def kind_of(schema: Any) -> str:
    """The schema's kind name in the stored envelope ("Record", "Long", "Union", ...)."""
    if isinstance(schema, list):
        return "Union"
    if isinstance(schema, str):
        return schema.capitalize()
    logical = schema.get("logicalType")
    if logical:
        return "".join(part.capitalize() for part in logical.split("-"))
    return schema["type"].capitalize()


def avro_value(schema: Any, datum: Any) -> bytes:
    """The stored form of `datum`: the single-object header, then the Avro binary encoding."""
    canonical = to_parsing_canonical_form(fastavro.parse_schema(schema)).encode()
    out = io.BytesIO()
    fastavro.schemaless_writer(out, fastavro.parse_schema(schema), datum)
    return b"\xc3\x01" + crc64(canonical).to_bytes(8, "little") + out.getvalue()


def json_envelope(schema: Any) -> bytes:
    envelope = {"avro": {"schema": {kind_of(schema): schema}, "codec": "null", "fingerprint": True}}
    return json.dumps(envelope, indent=2).encode()


def json_bytes(data: bytes) -> bytes:
    """A byte string as the pretty JSON writer stores it: an array of numbers."""
    return json.dumps(list(data), indent=2).encode()


def push(con: sqlite3.Connection, element: tuple[Any, Any, Any, Any], *,
         binary_data: bool = False) -> None:
    """Appends one element (state schema, state, output schema, output), as the store does: a
    schema equal to a stored row's is not stored again. Does not commit."""

    def schema_id(table: str, schema: Any) -> int:
        envelope = json_envelope(schema)
        row = con.execute(f"SELECT id FROM {table} WHERE schema = ?", (envelope,)).fetchone()
        if row:
            return row[0]
        return con.execute(f"INSERT INTO {table} (schema) VALUES (?)", (envelope,)).lastrowid

    state_schema, state, output_schema, output = element
    cells = []
    for schema, datum in ((state_schema, state), (output_schema, output)):
        raw = avro_value(schema, datum)
        cells.append(raw if binary_data else json_bytes(raw))
    con.execute(
        "INSERT INTO data (state, state_schema, output, output_schema) VALUES (?, ?, ?, ?)",
        (cells[0], schema_id("state_schemata", state_schema), cells[1],
         schema_id("output_schemata", output_schema)),
    )


def make_db(
    path: Path,
    elements: list[tuple[Any, Any, Any, Any]],
    *,
    binary_data: bool = False,
    tables: list[str] = TABLES,
) -> Path:
    """A stream file whose elements are (state schema, state, output schema, output); each
    distinct schema gets one row of its table, in order of first use."""
    con = sqlite3.connect(path)
    for statement in tables:
        con.execute(statement)
    for element in elements:
        push(con, element, binary_data=binary_data)
    con.commit()
    con.close()
    return path


def corrupt(db: Path, sql: str, *params: Any) -> Path:
    """Runs one statement on the file, to break it."""
    con = sqlite3.connect(db)
    con.execute(sql, params)
    con.commit()
    con.close()
    return db


def run(*args: Any, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    assert TOOL.exists(), f"vando-stream not found at {TOOL}"
    return child_process.run([str(TOOL), *map(str, args)], text=True, env=env)


def ok(*args: Any, env: dict[str, str] | None = None) -> str:
    proc = run(*args, env=env)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    return proc.stdout


def failure(*args: Any, status: int = 1, env: dict[str, str] | None = None) -> str:
    """The one error line of a failing run."""
    proc = run(*args, env=env)
    assert proc.returncode == status, (proc.stdout, proc.stderr)
    return proc.stderr


@pytest.fixture
def stream(tmp_path: Path) -> Path:
    """Five elements: state = long i, output = long 10 * i (element 3's output under a second
    schema)."""
    wide = {"type": "record", "name": "Wide", "fields": [{"name": "n", "type": "long"}]}
    elements = [
        (LONG, i, (wide if i == 3 else LONG), ({"n": 30} if i == 3 else 10 * i))
        for i in range(5)
    ]
    return make_db(tmp_path / "stream.sqlite3", elements)


def dump_indices(*args: Any) -> list[int]:
    return [json.loads(line)["index"] for line in ok("dump", *args).splitlines()]


def test_counts(stream: Path) -> None:
    assert ok(stream) == "elements: 5\nstate schemas: 1\noutput schemas: 2\n"


def test_counts_of_empty_stream(tmp_path: Path) -> None:
    db = make_db(tmp_path / "s.db", [])
    assert ok(db) == "elements: 0\nstate schemas: 0\noutput schemas: 0\n"


TIMESTAMP_MILLIS = {"type": "long", "logicalType": "timestamp-millis"}
DECIMAL_3 = {"type": "bytes", "logicalType": "decimal", "precision": 12, "scale": 3}
RECORD = {
    "type": "record",
    "name": "Reading",
    "namespace": "demo",
    "fields": [
        {"name": "label", "type": "string"},
        {"name": "count", "type": INT},
        {"name": "total", "type": "VANDO.Python.int"},  # a reference to the int record
        {"name": "ok", "type": "boolean"},
        {"name": "ratio", "type": "float"},
        {"name": "colour", "type": {"type": "enum", "name": "Colour", "symbols": ["RED", "GREEN"]}},
        {"name": "tag", "type": {"type": "fixed", "name": "Tag", "size": 3}},
        {"name": "day", "type": {"type": "int", "logicalType": "date"}},
        {"name": "at_us", "type": {"type": "long", "logicalType": "timestamp-micros"}},
        {"name": "local", "type": {"type": "long", "logicalType": "local-timestamp-millis"}},
        {"name": "clock", "type": {"type": "int", "logicalType": "time-millis"}},
        {"name": "id", "type": {"type": "string", "logicalType": "uuid"}},
        {
            "name": "price",
            "type": {"type": "bytes", "logicalType": "decimal", "precision": 9, "scale": 3},
        },
        {"name": "nested", "type": ["null", "Reading"]},
    ],
}
READING = {
    "label": 'say "hi"\n\u00e9\x01',
    "count": py_int(-1),
    "total": py_int(2**64 + 5),
    "ok": True,
    "ratio": 0.5,
    "colour": "GREEN",
    "tag": b"abc",
    "day": datetime.date(2024, 2, 29),
    "at_us": datetime.datetime(1969, 12, 31, 23, 59, 59, 999999, tzinfo=UTC),
    "local": 1_000,
    "clock": datetime.time(13, 5, 7, 250000),
    "id": uuid.UUID("12345678-9abc-def0-1234-56789abcdef0"),
    "price": Decimal("-1.005"),
    "nested": None,
}
READING_JSON = (
    r'{"label":"say \"hi\"\n' + "\u00e9" + r'\u0001","count":-1,"total":18446744073709551621,'
    r'"ok":true,"ratio":0.5,"colour":"GREEN","tag":"YWJj","day":"2024-02-29",'
    r'"at_us":"1969-12-31T23:59:59.999999Z","local":"1970-01-01T00:00:01.000",'
    r'"clock":"13:05:07.250","id":"12345678-9abc-def0-1234-56789abcdef0","price":"-1.005",'
    r'"nested":null}'
)

DUMP_CASES = [
    # (id, schema, datum, rendered)
    ("int zero", INT, py_int(0), "0"),
    ("int negative", INT, py_int(-129), "-129"),
    ("int above 2^64", INT, py_int(2**64), "18446744073709551616"),
    ("int below -2^100", INT, py_int(-(2**100) - 1), str(-(2**100) - 1)),
    ("int of 40 digits", INT, py_int(10**40 - 1), "9" * 40),
    (
        "timestamps",
        {"type": "array", "items": TIMESTAMP_MILLIS},
        [0, -1, datetime.datetime(2024, 2, 29, 12, 30, 45, 123000, tzinfo=UTC), -62135596800000,
         -(2**63), 2**63 - 1],
        '["1970-01-01T00:00:00.000Z","1969-12-31T23:59:59.999Z","2024-02-29T12:30:45.123Z",'
        '"0001-01-01T00:00:00.000Z","-292275055-05-16T16:47:04.192Z",'
        '"+292278994-08-17T07:12:55.807Z"]',
    ),
    (
        "dates",
        {"type": "array", "items": {"type": "int", "logicalType": "date"}},
        [0, -719528, -719529, 2932897],
        '["1970-01-01","0000-01-01","-0001-12-31","+10000-01-01"]',
    ),
    (
        "decimals",
        {"type": "array", "items": DECIMAL_3},
        [Decimal("0.005"), Decimal("-1.000"), Decimal("123456789.123"), Decimal("0")],
        '["0.005","-1.000","123456789.123","0.000"]',
    ),
    ("bytes", "bytes", b"\x00\xffhi", '"AP9oaQ=="'),
    ("empty bytes", "bytes", b"", '""'),
    ("union branches", {"type": "array", "items": ["null", "long", "string"]}, [None, 5, "x"],
     '[null,5,"x"]'),
    ("record", RECORD, READING, READING_JSON),
    (
        "nested record through a union",
        RECORD,
        {**READING, "nested": {**READING, "nested": None}},
        READING_JSON[:-len('"nested":null}')] + '"nested":' + READING_JSON + "}",
    ),
    (
        "map of doubles",
        {"type": "map", "values": "double"},
        {"a": 1.5, "b": 2.0, "n": float("nan"), "i": float("inf"), "m": float("-inf")},
        '{"a":1.5,"b":2.0,"n":"NaN","i":"Infinity","m":"-Infinity"}',
    ),
    ("map of int records", {"type": "map", "values": INT}, {"k\\": py_int(7)}, '{"k\\\\":7}'),
]


@pytest.mark.parametrize(
    "schema,datum,rendered", [c[1:] for c in DUMP_CASES], ids=[c[0] for c in DUMP_CASES]
)
def test_dump_renders_values(tmp_path: Path, schema: Any, datum: Any, rendered: str) -> None:
    db = make_db(tmp_path / "s.db", [(schema, datum, schema, datum)])
    line = f'{{"index":0,"state":{rendered},"output":{rendered}}}\n'
    assert ok("dump", db) == line


def test_too_long_int_is_refused(tmp_path: Path) -> None:
    db = make_db(tmp_path / "s.db", [(LONG, 1, INT, py_int(2 ** (8 * 65536)))])
    assert failure("dump", db) == (
        "vando-stream: element 0: output: a number of 65537 bytes is too long to print "
        "(the limit is 65536 bytes)\n"
    )


def test_dump_uses_each_elements_own_schema(stream: Path) -> None:
    assert ok("dump", stream).splitlines() == [
        '{"index":0,"state":0,"output":0}',
        '{"index":1,"state":1,"output":10}',
        '{"index":2,"state":2,"output":20}',
        '{"index":3,"state":3,"output":{"n":30}}',
        '{"index":4,"state":4,"output":40}',
    ]


@pytest.mark.parametrize(
    "args,indices",
    [
        ([], [0, 1, 2, 3, 4]),
        (["--from", 2], [2, 3, 4]),
        (["--limit", 2], [0, 1]),
        (["--from", 1, "--limit", 2], [1, 2]),
        (["--from=4", "--limit=9"], [4]),
        (["--from", 5], []),
        (["--from", 2**64 - 1], []),
        (["--limit", 0], []),
    ],
)
def test_from_and_limit(stream: Path, args: list[Any], indices: list[int]) -> None:
    assert dump_indices(stream, *args) == indices


@pytest.mark.parametrize("fmt", ["binary-le", "binary-be"])
def test_binary_data_format(tmp_path: Path, fmt: str) -> None:
    # A stored value is one byte string, written raw in either byte order.
    db = make_db(tmp_path / "s.db", [(LONG, -5, "string", "x")], binary_data=True)
    assert ok("dump", db, "--data-format", fmt) == '{"index":0,"state":-5,"output":"x"}\n'
    # Read as JSON, the raw single object is not a JSON document.
    assert failure("dump", db) == (
        "vando-stream: element 0: state: expected value at line 1 column 1\n"
    )


def binary_string(s: str, order: str) -> bytes:
    return len(s).to_bytes(4, order) + s.encode()


@pytest.mark.parametrize("order", ["little", "big"])
def test_binary_schema_format(tmp_path: Path, order: str) -> None:
    # The envelope in the compact binary layout: a map of one entry "avro" -> the stored
    # AvroSchema, a map of 3 entries whose "schema" entry maps the kind name to the declaration.
    envelope = b"".join([
        (1).to_bytes(4, order), binary_string("avro", order),
        (3).to_bytes(4, order), binary_string("schema", order),
        (1).to_bytes(4, order), binary_string("Long", order), binary_string("long", order),
    ])
    db = make_db(tmp_path / "s.db", [(LONG, 1, LONG, 2)])
    corrupt(db, "UPDATE state_schemata SET schema = ?", envelope)
    # The envelope's layout is read as far as the declaration, which only a self-describing
    # reader can give.
    assert failure("dump", db, "--schema-format", f"binary-{order[0]}e") == (
        "vando-stream: element 0: state schema 1: "
        "deserialization of any type for binary data format is not supported\n"
    )
    # The other byte order reads the entry count 1 as 2^24, clamped to the bytes that remain.
    other = "binary-be" if order == "little" else "binary-le"
    assert failure("dump", db, "--schema-format", other) == (
        f"vando-stream: element 0: state schema 1: invalid length {len(envelope) - 4}, "
        "expected a map with one entry, the key being the schema-type and the value being "
        "the serialised schema\n"
    )


def sha256(path: Path) -> str:
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_file_is_never_changed(stream: Path) -> None:
    before = sha256(stream)
    listing = sorted(os.listdir(stream.parent))
    ok(stream)
    ok("dump", stream)
    failure("dump", stream, "--data-format", "binary-le")  # fails on the first element
    assert sha256(stream) == before
    assert sorted(os.listdir(stream.parent)) == listing


NULLABLE_TABLES = [
    "CREATE TABLE state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)",
    "CREATE TABLE output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB)",
    "CREATE TABLE data (id INTEGER PRIMARY KEY, state LONGBLOB, state_schema INTEGER, "
    "output LONGBLOB, output_schema INTEGER)",
]

ONE = [(LONG, 1, LONG, 2)]
BAD_CELLS = [
    # (id, statement on a one-element stream, error line after "vando-stream: ")
    ("state NULL", "UPDATE data SET state = NULL",
     "element 0: column 'state' is NULL, expected a BLOB"),
    ("output TEXT", "UPDATE data SET output = '[1]'",
     "element 0: column 'output' is TEXT, expected a BLOB"),
    ("schema id REAL", "UPDATE data SET output_schema = 1.5",
     "element 0: column 'output_schema' is REAL, expected an INTEGER"),
    ("schema id dangling", "UPDATE data SET state_schema = 9",
     "element 0: state schema 9 does not exist"),
    ("schema cell TEXT", "UPDATE output_schemata SET schema = 'x'",
     "element 0: output schema 1: column 'schema' is TEXT, expected a BLOB"),
    ("schema cell NULL", "UPDATE state_schemata SET schema = NULL",
     "element 0: state schema 1: column 'schema' is NULL, expected a BLOB"),
    ("envelope empty map", "UPDATE state_schemata SET schema = CAST('{}' AS BLOB)",
     "element 0: state schema 1: missing field `schema-type`"),
    ("envelope unknown kind", "UPDATE state_schemata SET schema = CAST('{\"foo\":1}' AS BLOB)",
     "element 0: state schema 1: unknown schema kind 'foo'"),
    ("envelope not JSON", "UPDATE output_schemata SET schema = X'00FF'",
     "element 0: output schema 1: expected value at line 1 column 1"),
    ("envelope too deep",
     "UPDATE state_schemata SET schema = CAST('{\"avro\":{\"schema\":{\"Union\":' || "
     "printf('%.*c%.*c', 200, '[', 200, ']') || '}}}' AS BLOB)",
     "element 0: state schema 1: recursion limit exceeded at line 1 column 153"),
    ("never schema", "UPDATE output_schemata SET schema = CAST('{\"never\":null}' AS BLOB)",
     "element 0: output: invalid type: sequence, expected nothing"),
    ("value shorter than header", "UPDATE data SET output = CAST('[195,1,2]' AS BLOB)",
     "element 0: output: stored value of 3 bytes is shorter than the 10-byte single-object header"),
    ("value of other schema", "UPDATE data SET output = CAST('[195,1,0,0,0,0,0,0,0,0,2]' AS BLOB)",
     "element 0: output: invalid value: byte array, expected "
     + (b"\xc3\x01" + crc64(b'"long"').to_bytes(8, "little")).hex()),
    ("value not a byte array", "UPDATE data SET state = CAST('{\"a\":1}' AS BLOB)",
     "element 0: state: invalid type: map, expected bytes"),
]


@pytest.mark.parametrize(
    "statement,error", [c[1:] for c in BAD_CELLS], ids=[c[0] for c in BAD_CELLS]
)
def test_bad_cells(tmp_path: Path, statement: str, error: str) -> None:
    db = make_db(tmp_path / "s.db", ONE, tables=NULLABLE_TABLES)
    corrupt(db, statement)
    assert failure("dump", db) == f"vando-stream: {error}\n"


def test_truncated_datum(tmp_path: Path) -> None:
    schema = {"type": "array", "items": "string"}
    raw = avro_value(schema, ["abc", "de"])
    db = make_db(tmp_path / "s.db", [(LONG, 1, schema, ["x"])])
    corrupt(db, "UPDATE data SET output = ?", json_bytes(raw[:-2]))
    assert failure("dump", db).startswith("vando-stream: element 0: output: invalid datum: ")


def test_lines_before_a_bad_element_are_printed(stream: Path) -> None:
    corrupt(stream, "UPDATE data SET state = 'x' WHERE id = 3")
    proc = run("dump", stream)
    assert proc.returncode == 1
    assert [json.loads(line)["index"] for line in proc.stdout.splitlines()] == [0, 1]
    assert proc.stderr == "vando-stream: element 2: column 'state' is TEXT, expected a BLOB\n"
    # Elements after it are still reachable.
    assert dump_indices(stream, "--from", 3) == [3, 4]


def test_missing_file_is_not_created(tmp_path: Path) -> None:
    path = tmp_path / "absent.sqlite3"
    assert failure(path) == f"vando-stream: cannot open '{path}': unable to open database file\n"
    assert failure("dump", path).startswith("vando-stream: cannot open ")
    assert not path.exists()


def test_not_a_database(tmp_path: Path) -> None:
    path = tmp_path / "notes.txt"
    path.write_text("these are not the tables you are looking for\n" * 20)
    assert failure(path) == f"vando-stream: cannot read '{path}': file is not a database\n"


@pytest.mark.parametrize("missing", ["state_schemata", "output_schemata", "data"])
def test_missing_table(tmp_path: Path, missing: str) -> None:
    tables = [t for t in TABLES if f"EXISTS {missing} " not in t]
    db = make_db(tmp_path / "s.db", [], tables=tables)
    assert failure(db) == (
        f"vando-stream: '{db}' is not a stream database: missing table '{missing}'\n"
    )


@pytest.mark.parametrize(
    "args,why",
    [
        ([], "missing FILE"),
        (["dump"], "missing FILE"),
        (["a.db", "b.db"], "unexpected argument 'b.db'"),
        (["a.db", "--from", "1"], "option '--from' needs the dump command"),
        (["dump", "a.db", "--from", "-1"], "invalid value '-1' for '--from': expected a count"),
        (["dump", "a.db", "--limit"], "option '--limit' needs a value"),
        (["dump", "a.db", "--data-format", "xml"],
         "invalid value 'xml' for '--data-format': expected json, binary-le or binary-be"),
        (["dump", "a.db", "--verbose"], "unknown option '--verbose'"),
        (["a.db", "--follow"], "option '--follow' needs the dump command"),
        (["dump", "--platform", "acme/weather"],
         "invalid value 'acme/weather' for '--platform': expected CLIENT/PROJECT/SERVICE"),
        (["--platform", "acme/Weather/x"],
         "invalid value 'acme/Weather/x' for '--platform': project name: invalid character; "
         "must be a-z, 0-9"),
        (["dump", "--platform", "a/b/c", "a.db"],
         "unexpected argument 'a.db': --platform names the stream"),
        (["dump", "--platform", "a/b/c", "--data-format", "json"],
         "the format options apply to a FILE, not to --platform"),
    ],
)
def test_usage_errors(args: list[str], why: str) -> None:
    stderr = failure(*args, status=2)
    lines = stderr.splitlines()
    assert lines[0] == f"vando-stream: {why}"
    assert lines[1].startswith("usage: vando-stream FILE | vando-stream dump FILE")


def read_line(process: subprocess.Popen[str]) -> str:
    line = child_process.readline(process, timeout=10)
    assert line, f"vando-stream ended: {process.wait()} {process.stderr.read()}"  # type: ignore
    return line


@pytest.mark.parametrize("journal_mode", ["delete", "wal"])
def test_follow_prints_each_pushed_element_at_once(stream: Path, journal_mode: str) -> None:
    import signal
    import time

    writer = sqlite3.connect(stream)
    try:
        assert writer.execute(f"PRAGMA journal_mode={journal_mode}").fetchone()[0] == journal_mode
        with child_process.started(
            [str(TOOL), "dump", "--follow", "--from", "3", str(stream)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        ) as process:
            assert read_line(process) == '{"index":3,"state":3,"output":{"n":30}}\n'
            assert read_line(process) == '{"index":4,"state":4,"output":40}\n'
            time.sleep(0.3)  # the tool is waiting now
            # Each element, a new schema among them, is printed within a second of its commit.
            for i, (schema, datum, line) in enumerate([
                (LONG, 50, '{"index":5,"state":5,"output":50}\n'),
                ("string", "six", '{"index":6,"state":6,"output":"six"}\n'),
                (LONG, 70, '{"index":7,"state":7,"output":70}\n'),
            ]):
                push(writer, (LONG, 5 + i, schema, datum))
                writer.commit()
                committed = time.monotonic()
                assert read_line(process) == line
                assert time.monotonic() - committed < 1.0
            if journal_mode == "wal":
                # No read transaction is held between looks: the log can be checkpointed whole.
                busy, _, _ = writer.execute("PRAGMA wal_checkpoint(TRUNCATE)").fetchone()
                assert busy == 0
            process.send_signal(signal.SIGINT)
            assert process.wait(timeout=5) == 0
            assert process.stdout.read() == ""  # type: ignore[union-attr]
            assert process.stderr.read() == ""  # type: ignore[union-attr]
    finally:
        writer.close()


def platform_element(schema: Any, datum: Any) -> dict[str, Any]:
    """An element as the platform serves it: the stored value as BSON binary data, the schema
    envelope as a document."""
    value = base64.b64encode(avro_value(schema, datum)).decode()
    return {"value": {"$binary": {"base64": value, "subType": "00"}},
            "schema": json.loads(json_envelope(schema))}


def test_platform_prints_what_dump_prints_for_a_file(tmp_path: Path, fake_platform) -> None:
    elements = [(LONG, 0, RECORD, READING), (LONG, 1, LONG, -7),
                (LONG, 2, {"type": "map", "values": "double"}, {"x": 0.25}), (LONG, 3, INT, py_int(2**70))]
    db = make_db(tmp_path / "s.db", elements)
    platform = fake_platform({
        "user": "unused",
        "streams": {"acme/weather/source": {
            "elements": [platform_element(schema, datum) for _, _, schema, datum in elements]}},
    })
    env = child_process.environment(**platform.env())
    service = "acme/weather/source"
    from_file = []
    for line in ok("dump", db).splitlines():
        element = json.loads(line)
        del element["state"]
        from_file.append(element)
    lines = ok("dump", "--platform", service, env=env).splitlines()
    assert [json.loads(line) for line in lines] == from_file
    assert lines[1] == '{"index":1,"output":-7}'
    assert ok("dump", "--platform", service, "--from", "1", "--limit", "2", env=env).splitlines() == lines[1:3]
    assert ok("--platform", service, env=env) == "elements: 4\n"


def test_platform_errors_are_the_clients_texts(tmp_path: Path, fake_platform) -> None:
    platform = fake_platform({"user": "unused", "streams": {
        "acme/weather/odd": {"len": {"status": 200, "bson": {"len": {"$numberLong": "1"}}},
                             "get": {"status": 500, "text": "disk on fire"}}}})
    env = child_process.environment(**platform.env())
    not_found = ("vando-stream: storage request to VANDO platform failed (with 404 Not Found): "
                 "no such stream\n")
    assert failure("--platform", "acme/weather/none", env=env) == not_found
    assert failure("dump", "--platform", "acme/weather/none", env=env) == not_found
    assert failure("dump", "--platform", "acme/weather/odd", env=env) == (
        "vando-stream: storage request to VANDO platform failed (with 500 Internal Server Error): "
        "disk on fire\n"
    )
    unset = {k: v for k, v in env.items() if k != "VANDO_PLATFORM_API_ADDRESS"}
    assert failure("--platform", "acme/weather/odd", env=unset).startswith(
        "vando-stream: failed to get environment variable 'VANDO_PLATFORM_API_ADDRESS': ")


def test_platform_follow_ends_on_sigint_during_a_request(fake_platform) -> None:
    import signal
    import time

    platform = fake_platform({"user": "unused", "streams": {
        "acme/weather/slow": {"len": {"status": 200, "bson": {"len": {"$numberLong": "1"}}},
                              "get": {"hang": True}}}})
    with child_process.started(
        [str(TOOL), "dump", "--follow", "--platform", "acme/weather/slow"],
        env=child_process.environment(**platform.env()),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as process:
        deadline = time.monotonic() + 10
        while not any('"Get"' in str(r.get("body")) for r in platform.requests()):
            assert time.monotonic() < deadline, "the element was never asked for"
            assert process.poll() is None, process.stderr.read()  # type: ignore[union-attr]
            time.sleep(0.05)
        process.send_signal(signal.SIGINT)
        assert process.wait(timeout=5) == 0
        assert process.stdout.read() == ""  # type: ignore[union-attr]
        assert process.stderr.read() == ""  # type: ignore[union-attr]
