"""vando-platform's storage endpoint, one request at a time on one kept HTTPS connection, the way
a reader walks a stream through it:

  get       1 000 sequential `Get`s of one element of one service: requests per second
  threads   the tool's threads after its first request, and after 1 000 `Len`s spread over 100
            services (10 rounds of the 100), from /proc/PID/task

Several builds of the tool can be compared in one run: each runs on a root of its own holding the
same stream files, their rounds of requests alternate (so the machine's drift falls on all
alike), and each build's rate is given as a ratio to the first one's. The stream files are made
by the example counter (examples/counter.py, run once under RunLocal), so the interpreter running
this needs the package installed.

    python bench/platform_tool_bench.py [TOOL ...]   (default: the vando-platform beside this
                                                      interpreter)

Prints figures; not a test. A run that cannot do its work says why and exits with 1.
"""

import http.client
import os
import shlex
import shutil
import signal
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parents[1] / "examples"
SERVICES = 100
GETS = 1000
ROUNDS = 5
LENS = 1000
GET_BODY = '{"Stream":{"Get":{"index":0}}}'
LEN_BODY = '{"Stream":"Len"}'


class Tool:
    """One build of the tool, serving a root of its own, with one kept connection to it."""

    def __init__(self, exe: str, root: Path) -> None:
        self.exe = exe
        self.process = subprocess.Popen(
            [exe, "--port", "0", str(root)], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, text=True,
            env={k: v for k, v in os.environ.items() if not k.startswith("VANDO_")},
            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        settings = {}
        assert self.process.stdout is not None
        for _ in range(5):
            words = shlex.split(self.process.stdout.readline())
            if len(words) != 2 or words[0] != "export":
                raise RuntimeError(f"{exe} did not start")
            name, _, value = words[1].partition("=")
            settings[name] = value
        host, port = settings["VANDO_PLATFORM_API_ADDRESS"].split(":")
        self.address = (host, int(port))
        self.context = ssl.create_default_context(cafile=settings["VANDO_PLATFORM_API_CA_FILE"])
        self.headers = {
            "Cookie": settings["VANDO_SESSION_ID_COOKIE_NAME"] + "="
            + settings["VANDO_SESSION_ID_COOKIE_VALUE"],
            "Content-Type": "application/json",
        }
        self.connection: http.client.HTTPSConnection | None = None

    def ask(self, service: str, body: str) -> bytes:
        """One storage request on the kept connection (made again when the tool closed it)."""
        for attempt in (1, 2):
            if self.connection is None:
                self.connection = http.client.HTTPSConnection(
                    *self.address, context=self.context, timeout=30)
            try:
                self.connection.request("POST", "/storage/acme/bench/" + service, body,
                                        self.headers)
                response = self.connection.getresponse()
                answer = response.read()
                if response.status != 200:
                    raise RuntimeError(f"{self.exe}: {response.status} {answer!r}")
                return answer
            except (http.client.HTTPException, OSError):
                # Closed by the tool (idle for too long, or after its requests per connection).

                self.connection.close()
                self.connection = None
                if attempt == 2:
                    raise
        raise AssertionError("unreachable")

    def threads(self) -> int:
        return len(os.listdir(f"/proc/{self.process.pid}/task"))

    def stop(self) -> None:
        if self.connection is not None:
            self.connection.close()
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def stream_file(scratch: Path) -> Path:
    """A stream file of the example counter after one run."""
    work = scratch / "counter"
    work.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith("VANDO_")}
    env["VANDO_RUNTIME"] = "RunLocal"
    subprocess.run([sys.executable, str(EXAMPLES / "counter.py")], cwd=work, env=env, check=True,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    return work / "stream.sqlite3"


def main() -> int:
    exes = sys.argv[1:] or [str(Path(sys.prefix) / "bin" / "vando-platform")]
    with tempfile.TemporaryDirectory() as scratch_name:
        scratch = Path(scratch_name)
        source = stream_file(scratch)
        tools = []
        try:
            for i, exe in enumerate(exes):
                root = scratch / f"root{i}"
                for s in range(SERVICES):
                    folder = root / "acme" / "bench" / f"s{s:03}"
                    folder.mkdir(parents=True)
                    shutil.copyfile(source, folder / "stream.sqlite3")
                tools.append(Tool(exe, root))

            # Each build's first request (opening the stream) is left out of the timing.
            for tool in tools:
                if len(tool.ask("s000", GET_BODY)) <= 5:
                    raise RuntimeError(f"{tool.exe}: element 0 missing")
            started = [tool.threads() for tool in tools]
            rates: list[list[float]] = [[] for _ in tools]
            per_round = GETS // ROUNDS
            for r in range(ROUNDS):
                for i in [(r + k) % len(tools) for k in range(len(tools))]:
                    start = time.perf_counter()
                    for _ in range(per_round):
                        tools[i].ask("s000", GET_BODY)
                    rates[i].append(per_round / (time.perf_counter() - start))

            for tool in tools:
                for n in range(LENS):
                    tool.ask(f"s{n % SERVICES:03}", LEN_BODY)
            after = [tool.threads() for tool in tools]
        finally:
            for tool in tools:
                tool.stop()

    print(f"vando-platform storage endpoint, one kept HTTPS connection (Python http.client)\n"
          f"get: {GETS} sequential Gets of one element, {ROUNDS} rounds of {per_round} "
          f"alternating between builds; median round, and its ratio to the first build\n"
          f"threads: after the first request, and after {LENS} Lens over {SERVICES} services\n")
    print(f"{'build':<50} {'get req/s':>10} {'ratio':>6} {'threads':>8} {'after':>6}")
    first = statistics.median(rates[0])
    for exe, rate, s, a in zip(exes, rates, started, after):
        median = statistics.median(rate)
        print(f"{exe[-50:]:<50} {median:>10.0f} {median / first:>6.2f} {s:>8} {a:>6}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (OSError, RuntimeError, subprocess.CalledProcessError) as e:
        print(f"platform_tool_bench: {e}", file=sys.stderr)
        sys.exit(1)
