"""A stream file shared with processes that die or write at the same time: a service killed with
SIGKILL in the middle of its pushes leaves a sound file whose last element is the state the next
run receives; services pushing into one file at once lose nothing and keep each one's order."""

import contextlib
import json
import random
import sqlite3
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import child_process
from test_declare_service import HEADER, declaration
from test_vando_stream import ok

STEP = """
@dataclass
class Step:
    writer: str
    n: int
"""

STORAGE = 'OwnedStorageType.stream(PythonSchema(Step, "null", False), PythonSchema(Step, "null", False))'


def sound_length(path: Path) -> int:
    """The number of elements in the stream file, once it is checked: SQLite finds it intact,
    the element ids run from 1 without a gap, and each schema table holds one row."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        assert db.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
        ids = [row[0] for row in db.execute("SELECT id FROM data ORDER BY id")]
        assert ids == list(range(1, len(ids) + 1))
        for table in ("state_schemata", "output_schemata"):
            assert db.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (1,), table
    return len(ids)


def next_line(process: subprocess.Popen[str], prefix: str) -> str:
    """The child's next line that starts with `prefix` (the runtime's progress lines come first)."""
    while not (line := child_process.readline(process)).startswith(prefix):
        assert line, f"the service ended before it printed {prefix!r}"
    return line


# Element i (from 1) holds n = i: each run goes on from the state it receives.
PUSHING_UNTIL_KILLED = STEP + """
async def body(config, stream, state, context):
    n = 0 if state is None else state.n
    print("received", n, flush=True)
    first = n + 1
    while True:
        n += 1
        await stream.push(Step("crash", n), Step("crash", n))
        if n == first:
            print("pushing", flush=True)
"""

KILLS = 20


def test_a_service_killed_while_pushing_leaves_a_sound_file_and_the_next_run_gets_its_last_state(
    tmp_path: Path,
) -> None:
    script = tmp_path / "service.py"
    script.write_text(HEADER + textwrap.dedent(PUSHING_UNTIL_KILLED) + declaration("body", STORAGE))
    seed = random.randrange(2**32)
    moments = random.Random(seed)
    stored = 0
    # Run KILLS + 1 only shows what the last kill left.
    for run in range(KILLS + 1):
        with child_process.started(
            [sys.executable, str(script)], cwd=tmp_path,
            env=child_process.environment(VANDO_RUNTIME="RunLocal"),
            stdout=subprocess.PIPE, text=True,
        ) as process:
            context = f"run {run}, seed {seed}"
            assert next_line(process, "received") == f"received {stored}\n", context
            if run == KILLS:
                break
            next_line(process, "pushing")
            time.sleep(moments.uniform(0, 0.15))
            process.kill()
            process.wait()
        # The push the run announced is kept, whatever the kill cut short after it.
        length = sound_length(tmp_path / "stream.sqlite3")
        assert length > stored, context
        stored = length


WAITING_WRITER = STEP + """
# Every writer starts its run when the test says so, all at once.
print("ready", flush=True)
sys.stdin.readline()

async def body(config, stream, state, context):
    for n in range(PUSHES):
        await stream.push(Step(sys.argv[1], n), Step(sys.argv[1], n))
    return ServiceCompletion.Finished
"""

WRITERS = ("a", "b", "c")
PUSHES = 300


def test_services_pushing_into_one_file_at_once_keep_every_element_in_each_ones_order(
    tmp_path: Path,
) -> None:
    script = tmp_path / "service.py"
    script.write_text(HEADER + textwrap.dedent(WAITING_WRITER).replace("PUSHES", str(PUSHES))
                      + declaration("body", STORAGE))
    with contextlib.ExitStack() as stack:
        writers = [
            stack.enter_context(child_process.started(
                [sys.executable, str(script), writer], cwd=tmp_path,
                env=child_process.environment(VANDO_RUNTIME="RunLocal"),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            ))
            for writer in WRITERS
        ]
        for process in writers:
            assert next_line(process, "ready") == "ready\n"
        for process in writers:
            assert process.stdin is not None
            process.stdin.write("go\n")
            process.stdin.flush()
        for process in writers:
            process.communicate(timeout=300)
            assert process.returncode == 0

    assert sound_length(tmp_path / "stream.sqlite3") == len(WRITERS) * PUSHES
    elements = [json.loads(line) for line in ok("dump", tmp_path / "stream.sqlite3").splitlines()]
    assert [element["index"] for element in elements] == list(range(len(WRITERS) * PUSHES))
    for writer in WRITERS:
        mine = [element for element in elements if element["state"]["writer"] == writer]
        assert [element["state"]["n"] for element in mine] == list(range(PUSHES)), writer
        assert all(element["output"] == element["state"] for element in mine)
