"""Resident memory and reference counts of the module under long runs. A leak shows as a growth
that does not come back, or as a reference count that moves.

1. Objects: RSS before and after creating and dropping `count` objects of the module's classes
   (failing constructions included).
2. Streams: RSS (VmRSS) sampled every tenth of `--calls` awaited calls of index(), get(i) and
   push. index and get run on an InMem stream of 1000 elements; push runs on a FileSystem stream
   in a temporary folder on /dev/shm, since an InMem stream keeps every element it is given. The
   first samples include the warm-up (allocator arenas, SQLite's page cache); a stream is flat
   when RSS grows by less than 2 MiB over the second half of its calls.
3. References: sys.getrefcount of a dataclass instance pushed again and again, of its class, of
   both PythonSchema objects and of a value read back, before and after `--calls` round trips
   (push + get) on an InMem stream; besides, the last value read must be held by nothing but the
   caller, and the number of objects the garbage collector tracks must stay put.
4. Provided streams: threads, open file descriptors and RSS before, and after each tenth of,
   `--streams` FileSystem streams provided (one len() each) and dropped one after the other, with
   one stream of the same file kept open throughout. Each stream has a connection and a worker
   thread of its own: bounded when threads and descriptors come back to where they started and
   RSS grows by less than 2 MiB over the second half.
5. Platform streams: the same figures over `--streams` platform streams provided (one len()
   each) and dropped, then over `--streams` reads (get) of one platform stream, served by the fake
   platform of the tests (tests/fixtures/fake_platform.py, run with .venv-peers: `make peers`
   makes it) from elements a FileSystem stream stored. Every request crosses the process's one
   network thread and its kept-open connection: bounded as in 4. Skipped, with a line saying so,
   when .venv-peers is missing.

Run: .venv/bin/python bench/python_memory.py [count] [--calls N] [--streams N] [--only 4,5]
With the defaults (count 1 000 000, --calls 200 000, --streams 10 000) a run takes about three
minutes on two busy cores; --calls 1000000 takes about twelve. Exits with status 1 when a stream
is not flat, a count moved or provided streams or platform reads are not bounded.
"""

import argparse
import asyncio
import base64
import contextlib
import datetime
import gc
import json
import os
import signal
import sqlite3
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field

from vando_declare_service_py import _testing
from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import (
    ClientName, FullyQualifiedName, Name, Periodicity, PortNumber, Privacy, ServiceConfiguration,
    Storage,
)

RULES = "DTSTART:20240101T090000Z\nRRULE:FREQ=DAILY"
FLAT_KIB = 2048
# More tracked objects than this after a run than before it is a leak (a leak of one object per
# call gives tens of thousands).
GC_OBJECTS_SLACK = 100
IN_MEM = '{"name":"InMem","data":null}'
ELEMENTS = 1000  # what the InMem stream of the index and get workloads holds


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


# ---- 1. objects ----

def fails(make):
    try:
        make()
    except (VANDOPyError, TypeError, ValueError):
        return
    raise AssertionError("expected a failure")


WORKLOADS = [
    ("Name / ClientName", lambda: (Name("abc"), ClientName("client1"))),
    ("Name invalid (VANDOPyError)", lambda: fails(lambda: Name("Bad"))),
    ("FullyQualifiedName + getters", lambda: FullyQualifiedName("a", "b", "c").service),
    ("PortNumber int / out of range", lambda: (PortNumber(80), fails(lambda: PortNumber(0)))),
    ("Periodicity rules", lambda: Periodicity.periodic_with_gpu(RULES)),
    ("Periodicity bad rules", lambda: fails(lambda: Periodicity.periodic_without_gpu("x"))),
    ("Privacy/Storage from_string", lambda: (Privacy.from_string("client"),
                                             Storage.from_string("stream"))),
    ("ServiceConfiguration + fqn", lambda: ServiceConfiguration(
        "a", "b", "c", "stream", "public", Periodicity.continuous(), "80").fully_qualified_name),
    ("ServiceConfiguration bad arg", lambda: fails(lambda: ServiceConfiguration(
        "a", "b", "c", "stream", "public", "continuous", "80"))),
    ("ServiceCompletion compare", lambda: ServiceCompletion.Finished == 1),
]


def objects(count):
    print(f"{'workload':34} {'objects':>9} {'RSS before KiB':>15} {'RSS after KiB':>14} "
          f"{'growth KiB':>11}")
    for label, make in WORKLOADS:
        # One warm-up round so that caches and free lists are in place before measuring.
        for _ in range(1000):
            make()
        gc.collect()
        before = rss_kib()
        for _ in range(count):
            make()
        gc.collect()
        after = rss_kib()
        print(f"{label:34} {count:>9} {before:>15} {after:>14} {after - before:>11}")


# ---- the stored values ----

@dataclass
class Tally:
    count: int
    seen: list[str]


@dataclass
class Sample:
    """An output touching most conversions: int, float, str, datetime, map, array, bytes."""
    seq: int
    value: float
    label: str
    at: datetime.datetime
    tags: dict[str, int] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    raw: bytes = b""


TALLY = PythonSchema(Tally, "null", True)
SAMPLE = PythonSchema(Sample, "null", False)


def sample(i):
    return Sample(i, i / 8, f"sample {i}",
                  datetime.datetime(2024, 5, 1, tzinfo=datetime.timezone.utc)
                  + datetime.timedelta(seconds=i),
                  {"a": i, "b": -i}, ["x", str(i)], bytes([i % 256]) * 16)


def file_system(path):
    return json.dumps({"name": "FileSystem", "data": {
        "path": str(path),
        "data_binary_format": {"Json": {"pretty": True}},
        "schema_binary_format": {"Json": {"pretty": True}},
    }})


async def owned_stream(description):
    return await _testing.storage_provider(description).try_provide_owned_stream(TALLY, SAMPLE)


async def settle(stream):
    """Brings the process back to a quiet point between measurements: the pool thread that
    answers len() releases the references other pool threads queued for the interpreter lock,
    and the extra loop turn drops the handle that delivered the last outcome."""
    await stream.len()
    await asyncio.sleep(0)
    gc.collect()


# ---- 2. streams ----

async def sampled(stream, call, calls):
    """RSS after a warm-up and after each tenth of `calls` awaited calls of call(i)."""
    step = max(calls // 10, 1)
    for i in range(min(step, 10_000)):
        await call(i)
    await settle(stream)
    samples = [(0, rss_kib())]
    for done in range(step, calls + 1, step):
        for i in range(done - step, done):
            await call(i)
        await settle(stream)
        samples.append((done, rss_kib()))
    return samples


async def stream_workloads(calls, folder):
    reads = await owned_stream(IN_MEM)
    state = Tally(1, ["a", "b"])
    for i in range(ELEMENTS):
        await reads.push(state, sample(i))
    pushes = await owned_stream(file_system(os.path.join(folder, "stream.sqlite3")))
    output = sample(7)
    return [
        ("index()", await sampled(reads, lambda i: reads.index(), calls)),
        ("get(i)", await sampled(reads, lambda i: reads.get(i % ELEMENTS), calls)),
        ("push (FileSystem)", await sampled(pushes, lambda i: pushes.push(state, output), calls)),
    ]


def streams(calls):
    folder_base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=folder_base, prefix="vando-memory-") as folder:
        results = asyncio.run(stream_workloads(calls, folder))
    print(f"\nRSS KiB over {calls} awaited calls of each stream operation (sample 0: after "
          f"warm-up)")
    print(f"{'calls':>9} " + " ".join(f"{label:>18}" for label, _ in results))
    for row in range(len(results[0][1])):
        done = results[0][1][row][0]
        print(f"{done:>9} " + " ".join(f"{samples[row][1]:>18}" for _, samples in results))
    flat = True
    half = len(results[0][1]) // 2
    growths = []
    for label, samples in results:
        growth = samples[-1][1] - samples[half][1]
        growths.append(growth)
        flat = flat and growth < FLAT_KIB
    print(f"{'growth':>9} " + " ".join(f"{g:>18}" for g in growths))
    print(f"(growth: over the last {calls - results[0][1][half][0]} calls; flat when each is "
          f"< {FLAT_KIB} KiB: {'yes' if flat else 'NO'})")
    return flat


# ---- 3. references ----

async def round_trips(calls):
    stream = await owned_stream(IN_MEM)
    state, output = Tally(3, ["c"]), sample(3)
    await stream.push(state, output)
    kept = await stream.get(0)
    last = await stream.get(0)  # so that one more Sample is alive before as after
    await settle(stream)
    watched = [("pushed instance (Sample)", output), ("pushed instance (Tally)", state),
               ("Sample (the dataclass)", Sample), ("Tally (the dataclass)", Tally),
               ("PythonSchema of the states", TALLY), ("PythonSchema of the outputs", SAMPLE),
               ("value read back (kept)", kept)]
    before = [sys.getrefcount(obj) for _, obj in watched]
    tracked_before = len(gc.get_objects())
    for i in range(calls):
        await stream.push(state, output)
        last = await stream.get(i + 1)
    if last != output:
        raise AssertionError(f"read back {last!r}, pushed {output!r}")
    await settle(stream)
    after = [sys.getrefcount(obj) for _, obj in watched]
    tracked_after = len(gc.get_objects())
    fresh = Sample(0, 0.0, "", output.at)  # held by one name, as `last` should be
    rows = [(label, b, a) for (label, _), b, a in zip(watched, before, after)]
    rows.append(("last value read, vs a fresh one", sys.getrefcount(fresh), sys.getrefcount(last)))
    return rows, (tracked_before, tracked_after)


def references(calls):
    rows, (tracked_before, tracked_after) = asyncio.run(round_trips(calls))
    print(f"\nsys.getrefcount over {calls} round trips (push + get) on an InMem stream")
    print(f"{'object':34} {'before':>8} {'after':>8}")
    for label, before, after in rows:
        print(f"{label:34} {before:>8} {after:>8}")
    print(f"{'objects tracked by gc':34} {tracked_before:>8} {tracked_after:>8}")
    unchanged = (all(before == after for _, before, after in rows)
                 and tracked_after - tracked_before <= GC_OBJECTS_SLACK)
    print(f"unchanged (tracked objects within {GC_OBJECTS_SLACK}): {'yes' if unchanged else 'NO'}")
    return unchanged


# ---- 4. provided streams ----

def held():
    """(threads, open file descriptors, RSS KiB) of this process."""
    return (len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd")), rss_kib())


async def provided(count, folder):
    provider = _testing.storage_provider(file_system(os.path.join(folder, "stream.sqlite3")))
    kept = await provider.try_provide_owned_stream(TALLY, SAMPLE)
    await kept.push(Tally(1, []), sample(1))
    step = max(count // 10, 1)
    samples = [(0, held())]
    for done in range(step, count + 1, step):
        for _ in range(step):
            stream = await provider.try_provide_owned_stream(TALLY, SAMPLE)
            await stream.len()
            del stream
        # A dropped stream's worker ends on its own, soon after.
        for _ in range(100):
            if held()[0] <= samples[0][1][0]:
                break
            await asyncio.sleep(0.01)
        samples.append((done, held()))
    return samples


def bounded_table(title, unit, samples):
    print(f"\n{title}")
    print(f"{unit:>9} {'threads':>8} {'fds':>6} {'RSS KiB':>9}")
    for done, (threads, fds, rss) in samples:
        print(f"{done:>9} {threads:>8} {fds:>6} {rss:>9}")
    (start_threads, start_fds, _), (end_threads, end_fds, end_rss) = samples[0][1], samples[-1][1]
    growth = end_rss - samples[len(samples) // 2][1][2]
    bounded = end_threads <= start_threads and end_fds <= start_fds and growth < FLAT_KIB
    print(f"(RSS growth over the second half: {growth} KiB; bounded when threads and descriptors "
          f"are back to the start and growth < {FLAT_KIB} KiB: {'yes' if bounded else 'NO'})")
    return bounded


def provided_streams(count):
    folder_base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    with tempfile.TemporaryDirectory(dir=folder_base, prefix="vando-memory-") as folder:
        samples = asyncio.run(provided(count, folder))
    return bounded_table(f"Threads, open descriptors and RSS over {count} FileSystem streams "
                         f"provided and dropped", "streams", samples)


# ---- 5. platform streams ----

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS_PYTHON = os.path.join(ROOT, ".venv-peers", "bin", "python")
FAKE_PLATFORM = os.path.join(ROOT, "tests", "fixtures", "fake_platform.py")
SERVED = 10  # elements of the served stream


def served_elements(path):
    """The outputs of a stream file as the platform serves them: the stored bytes as binary data
    and the schema envelope beside them."""
    with contextlib.closing(sqlite3.connect(path)) as db:
        rows = db.execute(
            "SELECT data.output, output_schemata.schema FROM data JOIN output_schemata "
            "ON output_schemata.id = data.output_schema ORDER BY data.id").fetchall()
    return [{"value": {"$binary": {"base64": base64.b64encode(bytes(json.loads(value))).decode(),
                                   "subType": "00"}},
             "schema": json.loads(schema)} for value, schema in rows]


@contextlib.contextmanager
def fake_platform(folder, elements):
    """The fake platform serving acme/weather/forecast; yields the environment to reach it. It
    ends when its standard input closes, and is terminated on the way out in any case."""
    config = os.path.join(folder, "config.json")
    with open(config, "w") as f:
        json.dump({"cookie": "session=abc", "api_key": "k3y", "user": "unused", "providers": {},
                   "streams": {"acme/weather/forecast": {"elements": elements}}}, f)
    env = {name: os.environ[name] for name in ("PATH", "HOME", "LANG", "TMPDIR")
           if name in os.environ}
    process = subprocess.Popen(
        [PEERS_PYTHON, FAKE_PLATFORM, "--dir", folder, "--config", config], cwd=folder, env=env,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        port = json.loads(process.stdout.readline())["port"]
        yield {"VANDO_PLATFORM_API_ADDRESS": f"127.0.0.1:{port}",
               "VANDO_PLATFORM_API_CA_FILE": os.path.join(folder, "ca.pem"),
               "VANDO_SESSION_ID_COOKIE_NAME": "session", "VANDO_SESSION_ID_COOKIE_VALUE": "abc"}
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
        process.stdin.close()
        process.stdout.close()


PLATFORM = json.dumps({"name": "PlatformAPIStorageProvider", "data": {"service": {
    "client": "acme", "project": "weather", "service": "forecast"}}})


async def platform_rounds(count):
    provider = _testing.storage_provider(PLATFORM)
    # The first request starts the network thread; it stays for the process.
    first = await provider.try_provide_stream(SAMPLE)
    if await first.len() != SERVED:
        raise AssertionError("the platform does not serve the stream")
    step = max(count // 10, 1)
    provided_samples = [(0, held())]
    for done in range(step, count + 1, step):
        for _ in range(step):
            stream = await provider.try_provide_stream(SAMPLE)
            await stream.len()
            del stream
        gc.collect()
        provided_samples.append((done, held()))
    read_samples = [(0, held())]
    for done in range(step, count + 1, step):
        for i in range(done - step, done):
            if await first.get(i % SERVED) != sample(i % SERVED):
                raise AssertionError(f"element {i % SERVED} read back wrong")
        gc.collect()
        read_samples.append((done, held()))
    return provided_samples, read_samples


def platform_streams(count):
    if not os.path.exists(PEERS_PYTHON):
        print("\nPlatform streams: skipped, no .venv-peers (make peers makes it)")
        return True
    with tempfile.TemporaryDirectory(prefix="vando-memory-") as folder:
        path = os.path.join(folder, "stream.sqlite3")

        async def store():
            stream = await owned_stream(file_system(path))
            for i in range(SERVED):
                await stream.push(Tally(i, []), sample(i))

        asyncio.run(store())
        with fake_platform(folder, served_elements(path)) as env:
            os.environ.update(env)
            provided_samples, read_samples = asyncio.run(platform_rounds(count))
    return (bounded_table(f"Threads, open descriptors and RSS over {count} platform streams "
                          f"provided (one len() each) and dropped", "streams", provided_samples)
            & bounded_table(f"Threads, open descriptors and RSS over {count} reads (get) of one "
                            f"platform stream", "reads", read_samples))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=1_000_000,
                        help="objects made and dropped per class workload (default 1000000)")
    parser.add_argument("--calls", type=int, default=200_000,
                        help="awaited calls per stream workload, and round trips (default 200000)")
    parser.add_argument("--streams", type=int, default=10_000,
                        help="FileSystem and platform streams provided and dropped, and platform "
                             "reads (default 10000)")
    parser.add_argument("--only", type=lambda text: {int(n) for n in text.split(",")},
                        default={1, 2, 3, 4, 5}, help="the parts to run, e.g. 4,5 (default all)")
    args = parser.parse_args()
    ok = True
    if 1 in args.only:
        objects(args.count)
    if 2 in args.only:
        ok &= streams(args.calls)
    if 3 in args.only:
        ok &= references(args.calls)
    if 4 in args.only:
        ok &= provided_streams(args.streams)
    if 5 in args.only:
        ok &= platform_streams(args.streams)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
