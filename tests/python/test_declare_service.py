"""declare_service end to end, the way a user runs a script: each case writes a service script
into a temporary folder and runs it as a subprocess with VANDO_RUNTIME set, then checks the exit
status, standard output and standard error (and, for streams, what a second run receives)."""

import sys
import textwrap
from pathlib import Path

import pytest

import child_process

HEADER = """
import asyncio, sys
from dataclasses import dataclass, field
from vando_declare_service_py import declare_service
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Periodicity, Privacy
"""

NO_STORAGE = "OwnedStorageType.no_storage()"


def declaration(body: str, storage: str = NO_STORAGE, client: str = '"acme"') -> str:
    return (
        f"declare_service({client}, 'weather', 'probe', {storage}, {body}, "
        "Privacy.Project, Periodicity.continuous(), '8080')\n"
    )


def run(tmp_path: Path, script: str, runtime: str | None = "RunLocal", **env: str):
    path = tmp_path / "service.py"
    path.write_text(HEADER + textwrap.dedent(script))
    if runtime is not None:
        env["VANDO_RUNTIME"] = runtime
    return child_process.run([sys.executable, str(path)], cwd=tmp_path,
                             env=child_process.environment(**env), text=True)


PROGRESS = (
    "Getting storage provider for current service 'acme-weather-probe' from platform-context...\n"
    "Getting storage...\n"
    "Got storage from provider:\n"
)


def test_print_config_prints_the_declaration_and_never_runs_the_body(tmp_path: Path) -> None:
    result = run(tmp_path, """
        async def body(config, stream, state, context):
            open("called", "w").close()
            return ServiceCompletion.Finished
        """ + declaration("body"), runtime="PrintConfig")
    assert result.returncode == 0, result.stderr
    assert result.stdout == (
        '{\n  "client": "acme",\n  "project": "weather",\n  "service": "probe",\n'
        '  "storage": "None",\n  "privacy": "Project",\n  "periodicity": "Continuous",\n'
        '  "listen": 8080\n}'
    )
    assert not (tmp_path / "called").exists()


@pytest.mark.parametrize(
    "ending, status, last_line",
    [
        ("return ServiceCompletion.FinishedForNow", 75,
         "acme-weather-probe finished successfully: finished for now\n"),
        ("import os, signal; os.kill(os.getpid(), signal.SIGKILL)", -9, ""),
    ],
)
def test_a_run_without_storage_prints_its_progress_as_it_goes_and_exits_with_the_completion(
    tmp_path: Path, ending: str, status: int, last_line: str
) -> None:
    # Standard output is a pipe: each progress line is there before the body's own line, even
    # in a run that is killed.
    result = run(tmp_path, """
        async def body(config, stream, state, context):
            assert stream is None and state is None
            assert str(config.service) == "probe"
            await asyncio.sleep(0)
            print("body", flush=True)
            ENDING
        """.replace("ENDING", ending) + declaration("body"))
    assert result.returncode == status, result.stderr
    assert result.stdout == (
        PROGRESS + "NoStorage\n"
        "Getting latest state of service from storage...\n"
        "Running service main...\n"
        "body\n" + last_line
    )


@pytest.mark.parametrize(
    "script, runtime, text",
    [
        ("def body(config, stream, state, context):\n    return ServiceCompletion.Finished\n",
         "RunLocal", "TypeError: service is not a coroutine (did you forget async def?)"),
        ("async def body(config, stream, state, context):\n    raise ValueError('boom')\n",
         "RunLocal", "ValueError: boom"),
        ("async def body(config, stream, state, context):\n    return 3\n",
         "RunLocal", "'int' object cannot be converted to 'ServiceCompletion'"),
        ("async def body(config, stream, state, context):\n    return ServiceCompletion.Finished\n",
         None, "error with environment variable 'VANDO_RUNTIME': environment variable not found"),
        ("async def body(config, stream, state, context):\n    return ServiceCompletion.Finished\n",
         "runlocal",
         "environment variable 'VANDO_RUNTIME' indicates unknown executor 'runlocal'"),
    ],
)
def test_a_failed_run_exits_with_status_1_and_the_error_text(
    tmp_path: Path, script: str, runtime: str | None, text: str
) -> None:
    result = run(tmp_path, script + declaration("body"), runtime=runtime)
    assert result.returncode == 1
    assert result.stderr.rstrip("\n").endswith(text), result.stderr


@pytest.mark.parametrize(
    "args, error",
    [
        ({"client": '"Acme"'}, "VANDOPyError"),
        ({"storage": '"stream"'}, "TypeError: argument 'storage'"),
    ],
)
def test_bad_arguments_raise_before_anything_runs(
    tmp_path: Path, args: dict[str, str], error: str
) -> None:
    body = "async def body(config, stream, state, context):\n    return ServiceCompletion.Finished\n"
    result = run(tmp_path, body + declaration("body", **args))
    assert result.returncode == 1
    assert error in result.stderr
    assert result.stdout == ""


def test_privacy_must_be_a_privacy(tmp_path: Path) -> None:
    body = "async def body(config, stream, state, context):\n    return ServiceCompletion.Finished\n"
    script = body + declaration("body").replace("Privacy.Project", "'Project'")
    result = run(tmp_path, script)
    assert result.returncode == 1
    assert "TypeError: argument 'privacy'" in result.stderr


CALLED_BODY = """
async def body(config, stream, state, context):
    open("called", "w").close()
    return ServiceCompletion.Finished
"""


@pytest.mark.parametrize("runtime", ["PrintConfig", "RunLocal"])
@pytest.mark.parametrize(
    "around, error",
    [
        # Inside a running loop (asyncio.run, a notebook, a test framework's loop).
        ("async def main():\n    DECLARE\nasyncio.run(main())\n",
         "RuntimeError: This event loop is already running"),
        ("loop = asyncio.new_event_loop()\nasyncio.set_event_loop(loop)\nloop.close()\nDECLARE\n",
         "RuntimeError: Event loop is closed"),
    ],
    ids=["running", "closed"],
)
def test_an_unusable_event_loop_raises_asyncios_error_before_anything_runs(
    tmp_path: Path, runtime: str, around: str, error: str
) -> None:
    script = CALLED_BODY + around.replace("DECLARE", declaration("body").rstrip("\n"))
    result = run(tmp_path, script, runtime=runtime)
    assert result.returncode == 1, result.stderr
    assert result.stderr.startswith("Traceback"), result.stderr
    assert result.stderr.rstrip("\n").endswith(error), result.stderr
    assert result.stdout == ""
    assert not (tmp_path / "called").exists()


def test_a_body_that_stops_the_loop_is_cancelled_before_the_loops_error_ends_the_process(
    tmp_path: Path,
) -> None:
    result = run(tmp_path, """
        async def body(config, stream, state, context):
            asyncio.get_running_loop().stop()
            try:
                await asyncio.sleep(60)
            except asyncio.CancelledError:
                print("body cancelled", flush=True)
                raise
        """ + declaration("body"))
    assert result.returncode == 1, result.stderr
    assert result.stderr.rstrip("\n").endswith(
        "RuntimeError: Event loop stopped before Future completed."), result.stderr
    assert result.stdout.endswith("Running service main...\nbody cancelled\n"), result.stdout


COUNTER = """
@dataclass
class Count:
    runs: int
{extra}
async def body(config, stream, state, context):
    print("state:", state, flush=True)
    runs = 1 if state is None else state.runs + 1
    await stream.push(Count(runs), Count(runs))
    assert await stream.len() == runs
    return ServiceCompletion.Finished
"""


def test_a_stream_keeps_the_state_across_runs_and_survives_a_new_field_with_a_default(
    tmp_path: Path,
) -> None:
    storage = 'OwnedStorageType.stream(PythonSchema(Count, "null", False), PythonSchema(Count, "null", False))'
    first = run(tmp_path, COUNTER.format(extra="") + declaration("body", storage))
    assert first.returncode == 0, first.stderr
    assert "state: None\n" in first.stdout
    second = run(tmp_path, COUNTER.format(extra="") + declaration("body", storage))
    assert second.returncode == 0, second.stderr
    assert "state: Count(runs=1)\n" in second.stdout
    # The state gained a field with a default: the stored states still read.
    third = run(tmp_path, COUNTER.format(extra="    note: str = 'new'\n") + declaration("body", storage))
    assert third.returncode == 0, third.stderr
    assert "state: Count(runs=2, note='new')\n" in third.stdout


READER = """
@dataclass
class Out:
    n: int

async def body(config, stream, state, context):
    from vando_declare_service_py.types import FullyQualifiedName
    provider = await context.get_storage_provider(FullyQualifiedName("acme", "weather", "source"))
    source = await provider.try_provide_stream(PythonSchema(Out, "null", False))
    print("len:", await source.len(), flush=True)
    return ServiceCompletion.Finished
"""


def test_remote_runs_use_the_provider_the_platform_describes(tmp_path: Path, fake_platform) -> None:
    platform = fake_platform({
        "user": "acme-weather-probe",
        "streams": {"acme/weather/source": {"len": {"status": 200, "bson": {"len": {"$numberLong": "4"}}}}},
        "providers": {
            "acme/weather/probe": {"status": 200, "text": '{"name":"InMem","data":null}'},
            "acme/weather/source": {"status": 200, "text": json_description("acme", "weather", "source")},
        },
    })
    result = run(tmp_path, READER + declaration("body"), runtime="RunRemote", **platform.env())
    assert result.returncode == 0, result.stderr
    assert "Storage provider for 'acme-weather-probe':\n{\"name\":\"InMem\",\"data\":null}\n" in result.stdout
    # The platform's answer to the body's request is shown before what the body prints next.
    assert result.stdout.endswith(
        "Running service main...\n"
        "Storage provider for 'acme-weather-source':\n"
        + json_description("acme", "weather", "source") + "\n"
        "len: 4\n"
        "acme-weather-probe finished successfully: finished\n"
    ), result.stdout
    assert "k3y" not in result.stdout + result.stderr
    paths = [r["path"] for r in platform.requests()]
    assert paths == [
        "/storage-provider/acme/weather/probe",
        "/storage-provider/acme/weather/source",
        "/storage/acme/weather/source",
    ]


def json_description(client: str, project: str, service: str) -> str:
    import json
    return json.dumps({"name": "PlatformAPIStorageProvider", "data": {"service": {
        "client": client, "project": project, "service": service}}})


def test_a_local_run_reads_other_services_through_the_platform(tmp_path: Path, fake_platform) -> None:
    platform = fake_platform({
        "user": "unused",
        "streams": {"acme/weather/source": {"len": {"status": 200, "bson": {"len": {"$numberLong": "2"}}}}},
        "providers": {},
    })
    result = run(tmp_path, READER + declaration("body"), **platform.env())
    assert result.returncode == 0, result.stderr
    assert "len: 2\n" in result.stdout


GATHERING = """
@dataclass
class Count:
    runs: int

async def body(config, stream, state, context):
    # Several operations in flight at once, while the service thread waits for the body.
    await asyncio.gather(*(stream.push(Count(i), Count(i)) for i in range(20)))
    lengths = await asyncio.gather(*(stream.len() for _ in range(20)))
    assert lengths == [20] * 20, lengths
    return ServiceCompletion.Finished
"""


@pytest.mark.parametrize("threads", ["1", "2"])
def test_a_run_needs_no_spare_thread_of_the_bridge(tmp_path: Path, threads: str) -> None:
    storage = 'OwnedStorageType.stream(PythonSchema(Count, "null", False), PythonSchema(Count, "null", False))'
    result = run(tmp_path, GATHERING + declaration("body", storage), VANDO_BRIDGE_THREADS=threads)
    assert result.returncode == 0, result.stderr


PUSHING_FOREVER = """
@dataclass
class Count:
    runs: int

async def body(config, stream, state, context):
    await stream.push(Count(1), Count(1))
    print("pushed", flush=True)
    while True:
        await stream.push(Count(2), Count(2))
        await asyncio.sleep(0.001)
"""


def test_ctrl_c_ends_the_run_promptly_without_a_crash_or_a_broken_stream(tmp_path: Path) -> None:
    import signal
    import sqlite3
    import subprocess
    import time

    storage = 'OwnedStorageType.stream(PythonSchema(Count, "null", False), PythonSchema(Count, "null", False))'
    path = tmp_path / "service.py"
    path.write_text(HEADER + PUSHING_FOREVER + declaration("body", storage))
    with child_process.started(
        [sys.executable, str(path)], cwd=tmp_path,
        env=child_process.environment(VANDO_RUNTIME="RunLocal"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    ) as process:
        while "pushed" not in (line := child_process.readline(process)):
            assert line, "the service ended (or was ended) before it pushed"
        time.sleep(0.2)
        process.send_signal(signal.SIGINT)
        started = time.monotonic()
        _, stderr = process.communicate(timeout=20)
        assert time.monotonic() - started < 5
    assert process.returncode in (-signal.SIGINT, 130), stderr
    assert stderr.rstrip().endswith("KeyboardInterrupt")
    assert "Fatal Python error" not in stderr
    with sqlite3.connect(tmp_path / "stream.sqlite3") as db:
        assert db.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        count, last = db.execute("SELECT COUNT(*), MAX(id) FROM data").fetchone()
        assert count == last and count >= 1


def test_under_dev_mode_the_bodys_traceback_comes_before_the_exit_text(tmp_path: Path) -> None:
    script = """
        def helper():
            raise ValueError("boom")

        async def body(config, stream, state, context):
            helper()
        """ + declaration("body")
    path = tmp_path / "service.py"
    path.write_text(HEADER + textwrap.dedent(script))
    for flags, traceback_shown in [(["-X", "dev"], True), ([], False)]:
        result = child_process.run([sys.executable, *flags, str(path)], cwd=tmp_path,
                                   env=child_process.environment(VANDO_RUNTIME="RunLocal"),
                                   text=True)
        assert result.returncode == 1
        assert result.stderr.endswith("ValueError: boom\n")
        assert ("in helper" in result.stderr) == traceback_shown, result.stderr
