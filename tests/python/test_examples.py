"""The services of examples/ run the way a user runs them: the counter twice under RunLocal (the
second run receives the first one's state), then the reader, which reads the counter's stream
through the platform (the fake one, serving the elements the counter stored)."""

import base64
import contextlib
import datetime
import json
import re
import sqlite3
import sys
from pathlib import Path

import child_process
from test_vando_stream import ok

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


def run_example(name: str, cwd: Path, **env: str) -> str:
    result = child_process.run([sys.executable, str(EXAMPLES / name)], cwd=cwd, text=True,
                               env=child_process.environment(VANDO_RUNTIME="RunLocal", **env))
    assert result.returncode == 0, result.stderr
    return result.stdout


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
