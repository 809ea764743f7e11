"""The services of examples/ type-check with `mypy --strict` against the installed stubs, and run
the way a user runs them, in a folder of their own: PrintConfig prints each one's declaration;
under RunLocal the counter runs twice (the second run receives the first one's state) and the
reader reads the counter's stream through the platform (the fake one, serving the elements the
counter stored); the batch service ends "for now" (75) while work is left, then "finished" (0);
the weather station's stored outputs are deflate-compressed and fingerprinted; the evolving
service's later version reads what its first version stored."""

import base64
import contextlib
import datetime
import io
import json
import re
import sqlite3
import sys
import zlib
from pathlib import Path
from typing import Any

import fastavro
import pytest
from fastavro.schema import fingerprint, to_parsing_canonical_form

import child_process
from test_vando_stream import ok

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name: str, cwd: Path, runtime: str = "RunLocal", status: int = 0, **env: str) -> str:
    """Runs examples/`name` in `cwd` under `runtime`; its exit status must be `status`."""
    result = child_process.run([sys.executable, str(EXAMPLES / name)], cwd=cwd, text=True,
                               env=child_process.environment(VANDO_RUNTIME=runtime, **env))
    assert result.returncode == status, result.stderr
    return result.stdout


def mypy_strict(cwd: Path, *files: Path) -> str:
    """mypy --strict's report on `files`, checked against the package installed here (run from
    `cwd`, so that the source tree's package folder is not seen)."""
    result = child_process.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", str(cwd / ".mypy"),
         *map(str, files)], cwd=cwd, text=True, timeout=300)
    assert not result.stderr, result.stderr
    return result.stdout


def test_the_examples_type_check_strictly(tmp_path: Path) -> None:
    examples = sorted(EXAMPLES.glob("*.py"))
    shown = mypy_strict(tmp_path, *examples)
    assert shown == f"Success: no issues found in {len(examples)} source files\n"


# (example, its text, the mistaken text, what mypy says about it): slips a newcomer makes in a
# copied example, which the stubs let the type checker catch before anything runs.
MISTAKES = [
    ("weather.py", 'PythonSchema(Reading, "deflate", True)', 'PythonSchema(Reading, "Deflate", True)',
     'No overload variant of "PythonSchema" matches argument types "type[Reading]", "str", "bool"'),
    ("counter.py", "state: Count | None,", "state: Count,",  # the first run receives None
     'Argument 5 to "declare_service" has incompatible type'),
    ("evolving.py", "stream: OwnedStream[Tally, Note],", "stream: OwnedStream[Note, Tally],",
     'Argument 5 to "declare_service" has incompatible type'),
    ("batch.py", "async def main(", "def main(",  # the body must be a coroutine
     'Argument 5 to "declare_service" has incompatible type'),
]


def test_the_stubs_catch_the_mistakes_of_a_copied_example(tmp_path: Path) -> None:
    files = []
    for number, (example, right, wrong, _) in enumerate(MISTAKES):
        text = (EXAMPLES / example).read_text()
        assert right in text
        files.append(tmp_path / f"mistake{number}.py")
        files[-1].write_text(text.replace(right, wrong))
    shown = mypy_strict(tmp_path, *files)
    for file, (_, _, _, error) in zip(files, MISTAKES):
        assert re.search(rf"^{file.name}:\d+: error: {re.escape(error)}", shown, re.MULTILINE), shown


def declaration(service: str, storage: str, privacy: str, periodicity: Any, port: int) -> dict[str, Any]:
    return {"client": "acme", "project": "examples", "service": service, "storage": storage,
            "privacy": privacy, "periodicity": periodicity, "listen": port}


@pytest.mark.parametrize("example, declared", [
    ("counter.py", declaration("counter", "Stream", "Project", "Continuous", 8080)),
    ("reader.py", declaration("reader", "None", "Project", "Continuous", 8081)),
    ("batch.py", declaration("batch", "None", "Client", {
        "PeriodicWithoutGPU": "DTSTART:20240101T000000Z\nRRULE:FREQ=HOURLY"}, 8082)),
    ("weather.py", declaration("weather", "Stream", "Public", "Continuous", 8083)),
    ("evolving_v1.py", declaration("evolving", "Stream", "Project", "Continuous", 8084)),
    ("evolving.py", declaration("evolving", "Stream", "Project", "Continuous", 8084)),
])
def test_print_config_prints_the_declaration_and_runs_nothing(
        tmp_path: Path, example: str, declared: dict[str, Any]) -> None:
    assert json.loads(run_example(example, tmp_path, runtime="PrintConfig")) == declared
    assert list(tmp_path.iterdir()) == []  # no stream file, no folder: the body never ran


def served_outputs(path: Path) -> list[dict[str, object]]:
    """The outputs of the stream file as the platform serves a stream's elements: the stored
    Avro bytes and the schema envelope beside them."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        rows = db.execute(
            "SELECT data.output, output_schemata.schema FROM data JOIN output_schemata "
            "ON output_schemata.id = data.output_schema ORDER BY data.id").fetchall()
    return [
        {"value": {"$binary": {"base64": base64.b64encode(bytes(json.loads(value))).decode(),
                               "subType": "00"}},
         "schema": json.loads(schema)}
        for value, schema in rows
    ]


def test_the_reader_reads_the_runs_the_counter_stored(tmp_path: Path, fake_platform) -> None:
    # (The examples print without flushing: in a pipe, their lines come out at the end.)
    for run in (1, 2):
        shown = run_example("counter.py", tmp_path)
        assert f"run {run}: the stream now holds {run} element(s)\n" in shown
        assert "acme-examples-counter finished successfully: finished\n" in shown
    stored = [json.loads(line)["output"]
              for line in ok("dump", tmp_path / "stream.sqlite3").splitlines()]
    platform = fake_platform({"user": "unused", "providers": {}, "streams": {
        "acme/examples/counter": {"elements": served_outputs(tmp_path / "stream.sqlite3")}}})

    shown = run_example("reader.py", tmp_path, **platform.env())

    assert "acme-examples-reader finished successfully: finished\n" in shown
    assert "the counter ran 2 time(s)\n" in shown
    runs = re.findall(r"^  run (\d+) at (.+)$", shown, re.MULTILINE)
    assert [(int(number), datetime.datetime.fromisoformat(at)) for number, at in runs] == [
        (output["number"], datetime.datetime.fromisoformat(output["at"])) for output in stored]


def test_the_batch_service_ends_for_now_while_files_are_left(tmp_path: Path) -> None:
    inbox = tmp_path / "inbox"
    inbox.mkdir()
    for name, text in {"a.txt": "one two three", "b.txt": "four", "c.txt": "five six"}.items():
        (inbox / name).write_text(text)

    shown = run_example("batch.py", tmp_path, status=75)
    assert "a.txt: 3 word(s)\nb.txt: 1 word(s)\nbatch: 1 file(s) left\n" in shown
    assert "acme-examples-batch finished successfully: finished for now\n" in shown
    assert sorted(p.name for p in (tmp_path / "done").iterdir()) == ["a.txt", "b.txt"]

    shown = run_example("batch.py", tmp_path, status=0)
    assert "c.txt: 2 word(s)\nbatch: 0 file(s) left\n" in shown
    assert "acme-examples-batch finished successfully: finished\n" in shown
    assert list(inbox.iterdir()) == []
    assert not (tmp_path / "stream.sqlite3").exists()  # a service without storage has no stream


def stored_records(path: Path, column: str) -> list[tuple[bytes, dict[str, Any]]]:
    """The stored bytes of every element's `column` ("state" or "output"), each with the stored
    AvroSchema it was written with (the "avro" entry of its envelope)."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        rows = db.execute(f"SELECT data.{column}, s.schema FROM data JOIN {column}_schemata s "
                          f"ON s.id = data.{column}_schema ORDER BY data.id").fetchall()
    return [(bytes(json.loads(value)), json.loads(schema)["avro"]) for value, schema in rows]


def avro_decode(data: bytes, stored_schema: dict[str, Any]) -> Any:
    (inner,) = stored_schema["schema"].values()
    return fastavro.schemaless_reader(io.BytesIO(data), fastavro.parse_schema(inner), None)


def test_the_weather_outputs_are_stored_deflated_and_fingerprinted(tmp_path: Path) -> None:
    started = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    shown = [run_example("weather.py", tmp_path) for _ in range(2)]
    assert "reading 1 at harbour: 13.0 C, cloudy, winds [4.5, 5.0, 2.5], gusts {'NW': 8.0}\n" in shown[0]
    assert "reading 2 at harbour: 13.5 C, sunny, winds [5.5, 6.0, 2.5], gusts {}\n" in shown[1]

    outputs = stored_records(tmp_path / "stream.sqlite3", "output")
    assert len(outputs) == 2
    for number, (stored, schema) in enumerate(outputs, start=1):
        assert (schema["codec"], schema["fingerprint"]) == ("deflate", True)
        single_object = zlib.decompress(stored, wbits=-15)  # raw DEFLATE, as Avro's codec
        (inner,) = schema["schema"].values()
        canonical = to_parsing_canonical_form(fastavro.parse_schema(inner))
        assert single_object[:10] == b"\xc3\x01" + bytes.fromhex(fingerprint(canonical, "CRC-64-AVRO"))
        reading = avro_decode(single_object[10:], schema)
        assert started <= reading.pop("at") <= datetime.datetime.now(datetime.timezone.utc)
        assert reading == {
            "station": "harbour", "number": {"bytes": number.to_bytes(1, "big")},
            "celsius": 12.5 + number / 2, "sunny": number == 2, "winds": [3.5 + number, 4.0 + number, 2.5],
            "gusts": {"NW": 7.0 + number} if number == 1 else {}}

    # The state's schema asked for neither: its values are plain Avro.
    states = stored_records(tmp_path / "stream.sqlite3", "state")
    assert [(schema["codec"], schema["fingerprint"]) for _, schema in states] == [("null", False)] * 2
    assert [avro_decode(stored, schema) for stored, schema in states] == [
        {"readings": {"bytes": bytes([n])}} for n in (1, 2)]


def test_the_later_version_reads_what_the_first_version_stored(tmp_path: Path) -> None:
    assert "note 1 written\n" in run_example("evolving_v1.py", tmp_path)

    shown = run_example("evolving.py", tmp_path)
    assert "state received: Tally(notes=1, words=0)\n" in shown  # `words` took its default
    assert ("note 1: 'written by the first version', tags []\n"
            "note 2: 'written by the second version', tags ['v2']\n") in shown

    shown = run_example("evolving.py", tmp_path)
    assert "state received: Tally(notes=2, words=5)\n" in shown  # its own state, carried on
    assert ("note 1: 'written by the first version', tags []\n"
            "note 2: 'written by the second version', tags ['v2']\n"
            "note 3: 'written by the second version', tags ['v2']\n") in shown
