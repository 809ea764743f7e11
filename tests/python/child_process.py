"""Child processes of the tests. A child starts the same however the test run was started: with
the default dispositions of the signals the tests send (a non-interactive shell's background job
ignores SIGINT, and a child would inherit that), an empty signal mask, standard input at
/dev/null, an environment built here (never the caller's PYTHONUNBUFFERED, VANDO_* or other
settings; only the sanitizer runtime's are passed on) and a working folder the test names (else
an empty one of its own). The test that starts a child always ends it, whatever happens to the
test."""

import contextlib
import os
import signal
import subprocess
import tempfile
import threading
from typing import Any, Iterator, Sequence

# What a child takes from the test run's environment: where programs are, the home folder, the
# locale, the temporary folder and, when set, the sanitizer runtime and its options (so that under
# `make sanitize-python` the children run checked too). Nothing else is passed on.
PASSED_ON = (
    "PATH", "HOME", "LANG", "LC_ALL", "LC_CTYPE", "TMPDIR",
    "LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
)


def environment(**settings: str) -> dict[str, str]:
    """A child's environment: PASSED_ON from ours, and `settings`."""
    env = {name: os.environ[name] for name in PASSED_ON if name in os.environ}
    env.update(settings)
    return env


def _default_signals() -> None:
    # Runs in the child between fork and exec.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def _stop(process: subprocess.Popen[Any]) -> None:
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()


@contextlib.contextmanager
def started(
    args: Sequence[str], *, env: dict[str, str] | None = None, cwd: Any = None, **options: Any
) -> Iterator[subprocess.Popen[Any]]:
    """Starts `args` (`options` as for subprocess.Popen; `env` defaults to environment()). On
    leaving, a child still running is terminated (killed after 10 s), its pipes are closed and it
    is waited for."""
    with contextlib.ExitStack() as stack:
        if cwd is None:
            cwd = stack.enter_context(tempfile.TemporaryDirectory())
        options.setdefault("stdin", subprocess.DEVNULL)
        process = subprocess.Popen(
            list(args), env=environment() if env is None else env, cwd=cwd,
            preexec_fn=_default_signals, **options,
        )
        with process:
            try:
                yield process
            finally:
                _stop(process)


def run(
    args: Sequence[str], *, input: Any = None, timeout: float = 60, **options: Any
) -> subprocess.CompletedProcess[Any]:
    """Runs `args` to its end, capturing standard output and standard error (`input`, when given,
    is its standard input); as started() otherwise. A child that outlives `timeout` is ended and
    subprocess.TimeoutExpired raised."""
    if input is not None:
        options["stdin"] = subprocess.PIPE
    with started(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **options) as process:
        stdout, stderr = process.communicate(input, timeout=timeout)
    return subprocess.CompletedProcess(list(args), process.returncode, stdout, stderr)


def readline(process: subprocess.Popen[str], timeout: float = 60) -> str:
    """The next line of the child's standard output (a text pipe), or "" when it ended first. A
    child that writes no line within `timeout` seconds is killed, which ends the reading."""
    assert process.stdout is not None
    watchdog = threading.Timer(timeout, process.kill)
    watchdog.start()
    try:
        return process.stdout.readline()
    finally:
        watchdog.cancel()
