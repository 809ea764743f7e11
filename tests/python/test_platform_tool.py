"""vando-platform, the platform on the developer's machine, as a newcomer uses it: started on a
root folder, the example counter run under RunRemote against it (each run carries the state of the
one before into the same stream file), the example reader run under RunLocal reading that stream
through its storage endpoint; the refusals of missing and wrong secrets and of bad requests; its
CA and secrets made once with private modes and reused by the next start; Ctrl-C ending it."""

import base64
import concurrent.futures
import contextlib
import datetime
import http.client
import json
import os
import re
import shlex
import signal
import ssl
import stat
import subprocess
import sys
from pathlib import Path
from typing import Iterator

import bson
import child_process
from test_vando_stream import ok

TOOL = Path(os.environ.get("VANDO_PLATFORM_TOOL") or Path(sys.prefix) / "bin" / "vando-platform")
EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
SETTINGS = ("VANDO_PLATFORM_API_ADDRESS", "VANDO_PLATFORM_API_CA_FILE",
            "VANDO_SESSION_ID_COOKIE_NAME", "VANDO_SESSION_ID_COOKIE_VALUE",
            "VANDO_PLATFORM_API_KEY")


class Platform:
    def __init__(self, process: subprocess.Popen[str], settings: dict[str, str]) -> None:
        self.process = process
        self.settings = settings

    def stop(self) -> tuple[int, str]:
        """Ctrl-C: its exit status and what it wrote on standard error."""
        self.process.send_signal(signal.SIGINT)
        _, stderr = self.process.communicate(timeout=30)
        return self.process.returncode, stderr

    def ask(self, method: str, path: str, body: str | None = None,
            headers: dict[str, str] | None = None) -> tuple[int, str, bytes]:
        """One request on a connection of its own: the status, content type and body."""
        context = ssl.create_default_context(cafile=self.settings["VANDO_PLATFORM_API_CA_FILE"])
        host, port = self.settings["VANDO_PLATFORM_API_ADDRESS"].split(":")
        connection = http.client.HTTPSConnection(host, int(port), context=context, timeout=30)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.getheader("content-type", ""), response.read()
        finally:
            connection.close()

    def cookie(self) -> str:
        return (self.settings["VANDO_SESSION_ID_COOKIE_NAME"] + "="
                + self.settings["VANDO_SESSION_ID_COOKIE_VALUE"])


@contextlib.contextmanager
def started(root: Path) -> Iterator[Platform]:
    """vando-platform on `root`, once it has printed its export lines (and so listens)."""
    with child_process.started([str(TOOL), "--port", "0", str(root)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True) as process:
        settings = {}
        for _ in SETTINGS:
            words = shlex.split(child_process.readline(process))
            assert len(words) == 2 and words[0] == "export", words
            name, _, value = words[1].partition("=")
            settings[name] = value
        assert tuple(settings) == SETTINGS
        yield Platform(process, settings)


def run_example(name: str, runtime: str, cwd: Path, platform: Platform) -> str:
    result = child_process.run(
        [sys.executable, str(EXAMPLES / name)], cwd=cwd, text=True,
        env=child_process.environment(VANDO_RUNTIME=runtime, **platform.settings))
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_remote_runs_carry_state_and_a_local_reader_reads_them(tmp_path: Path) -> None:
    root, work = tmp_path / "root", tmp_path / "work"
    work.mkdir()
    with started(root) as platform:
        for run in (1, 2):
            shown = run_example("counter.py", "RunRemote", work, platform)
            assert f"run {run}: the stream now holds {run} element(s)\n" in shown
        stream = root / "acme" / "examples" / "counter" / "stream.sqlite3"
        assert '"name":"FileSystem"' in shown and str(stream) in shown
        assert not (work / "stream.sqlite3").exists()
        for folder in (stream.parent, stream.parent.parent, stream.parent.parent.parent):
            assert stat.S_IMODE(folder.stat().st_mode) == 0o700
        stored = [json.loads(line)["output"] for line in ok("dump", stream).splitlines()]

        shown = run_example("reader.py", "RunLocal", work, platform)

        assert "the counter ran 2 time(s)\n" in shown
        runs = re.findall(r"^  run (\d+) at (.+)$", shown, re.MULTILINE)
        assert [(int(n), datetime.datetime.fromisoformat(at)) for n, at in runs] == [
            (output["number"], datetime.datetime.fromisoformat(output["at"])) for output in stored]

        # Several connections at once, each answered.
        def length(_: int) -> object:
            status, kind, body = platform.ask(
                "POST", "/storage/acme/examples/counter", '{"Stream":"Len"}',
                {"Cookie": platform.cookie(), "Content-Type": "application/json"})
            assert (status, kind) == (200, "application/bson"), body
            return bson.decode(body)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            assert list(pool.map(length, range(16))) == [{"len": 2}] * 16

        status, stderr = platform.stop()
    assert status == 0, stderr
    for name in SETTINGS[3:]:
        assert platform.settings[name] not in stderr


def test_refusals(tmp_path: Path) -> None:
    with started(tmp_path / "root") as platform:
        key = platform.settings["VANDO_PLATFORM_API_KEY"]
        good_cookie = {"Cookie": platform.cookie()}
        len_body = '{"Stream":"Len"}'

        def auth(user: str, password: str) -> dict[str, str]:
            token = base64.b64encode(f"{user}:{password}".encode()).decode()
            return {"Authorization": "Basic " + token}

        cases = [
            # (method, path, body, headers, status, text)
            ("POST", "/storage/acme/examples/counter", len_body, {}, 401,
             "missing session cookie"),
            ("POST", "/storage/acme/examples/counter", len_body,
             {"Cookie": platform.cookie() + "0"}, 403, "wrong session cookie"),
            ("GET", "/storage-provider/acme/examples/counter", None, {}, 401,
             "missing credentials"),
            ("GET", "/storage-provider/acme/examples/counter", None,
             {"Authorization": "Bearer " + key}, 401, "malformed credentials"),
            ("GET", "/storage-provider/acme/examples/counter", None,
             auth("acme-examples-counter", key[:-1]), 403, "wrong API key"),
            ("GET", "/storage-provider/acme/examples/counter", None,
             auth("acme-examples", key), 403,
             "the user name must be a service's client-project-service"),
            ("POST", "/storage/acme/examples/nothing", len_body, good_cookie, 404,
             "no such stream"),
            ("POST", "/storage/acme/%2e%2e/counter", len_body, good_cookie, 400,
             "invalid project name: invalid character; must be a-z, 0-9"),
            ("GET", "/storage-provider/Acme/examples/counter", None,
             auth("acme-examples-counter", key), 400,
             "invalid client name: invalid character; must be a-z, 0-9"),
            ("POST", "/storage/acme/examples/counter", '{"Stream":"Length"}', good_cookie, 400,
             "bad operation: unknown variant `Length`, expected `Len` or `Get`"),
        ]
        for method, path, body, headers, status, text in cases:
            answer = platform.ask(method, path, body, headers)
            assert answer[0] == status, (path, answer)
            assert answer[1].startswith("text/plain")
            assert answer[2].decode().startswith(text), (path, answer)
        # A refused request creates nothing.
        assert sorted(p.name for p in (tmp_path / "root").iterdir()) == [".vando-platform"]
        status, stderr = platform.stop()
    assert status == 0, stderr


def test_the_ca_and_secrets_are_made_once_private_and_reused(tmp_path: Path) -> None:
    root = tmp_path / "root"
    with started(root) as first:
        assert first.stop()[0] == 0
    state = root / ".vando-platform"
    files = {p.name: p.read_bytes() for p in state.iterdir() if p.name != "lock"}
    assert sorted(files) == ["ca-key.pem", "ca.pem", "secrets", "server-key.pem", "server.pem"]
    for private in ("ca-key.pem", "server-key.pem", "secrets"):
        assert stat.S_IMODE((state / private).stat().st_mode) == 0o600, private
    assert stat.S_IMODE(state.stat().st_mode) == 0o700
    assert first.settings["VANDO_PLATFORM_API_CA_FILE"] == str(state / "ca.pem")
    assert len({first.settings["VANDO_SESSION_ID_COOKIE_VALUE"],
                first.settings["VANDO_PLATFORM_API_KEY"]}) == 2

    with started(root) as second:
        # The new process serves with what the first one made.
        assert second.ask("POST", "/storage/acme/examples/counter", '{"Stream":"Len"}',
                          {"Cookie": first.cookie()})[0] == 404
        assert second.stop()[0] == 0
    assert {name: second.settings[name] for name in SETTINGS[1:]} == {
        name: first.settings[name] for name in SETTINGS[1:]}
    assert {p.name: p.read_bytes() for p in state.iterdir() if p.name != "lock"} == files

    # A damaged secrets file stops the start; it is left as it is.
    (state / "secrets").write_text("cookie-value=short\n")
    result = child_process.run([str(TOOL), str(root)], text=True)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.startswith(f"vando-platform: '{state / 'secrets'}' is damaged")
    assert (state / "secrets").read_text() == "cookie-value=short\n"
