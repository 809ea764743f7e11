"""The module's stream operations as a Python service awaits them, side by side with:

  (a) what a Python user would otherwise write: the same three tables and the same statements
      through `aiosqlite`, the values encoded with `fastavro` (schemaless_writer/reader) under the
      same record schema (the declaration the module derives from the dataclass);
  (b) the floor of a thread hop: a plain `threading.Thread` fed through a `queue.SimpleQueue`
      that answers each request with `loop.call_soon_threadsafe(future.set_result, None)` and
      does no work;
  (c) this module: a FileSystem OwnedStream with pretty JSON data and schema formats (as RunLocal
      keeps a service's stream), got through the internal hook `_testing.storage_provider`, with
      a dataclass state and output.

It prints one table: per operation the three sides, the reference the module is held to, the
target, the ratio and whether the target is met; then where the module's time goes (timing
splits, three of them with threads pinned to processors through os.sched_setaffinity, to show
what a hop costs within one processor and across two) and the thread hops of one awaited get. Every figure is the median of several rounds,
each running the measures in a new order; before timing, both stores are read back and checked
against the values pushed, and the module's stored bytes against fastavro's encoding (and after
the push rounds, the bare pushes' rows against the module's, byte for byte). There is no
pass/fail exit status: a run that completes prints its figures, one that cannot do its work says
why and exits with 1.

Operations:
  get / next, one awaited at a time   targets: (c) >= 4 x faster than (a); (c) <= 1.3 x the
                                      native get of the same run (the OwnedStream's get called
                                      natively on the same file, the value made a Python object
                                      as an awaited get makes it: _testing.native_gets)
  100 gets gathered                   target: (c) throughput >= 4 x (a)'s, gathered the same way
  index, awaited                      target: (c) <= 10 x awaiting a trivial `async def`
  push on tmpfs (/dev/shm)            (c)'s CPU per push (time.process_time, all threads of the
                                      process) <= 1.5 x a bare `sqlite3` push of the same bytes
  push on disk (a folder made in the current folder and removed afterwards): rate >= 0.95 x bare
  fairness                            the largest gap of a task ticking every 1 ms while another
                                      task awaits gets in a tight loop: <= 10 ms
  growth                              get and next at 1 k, 100 k and 1 M elements (flat)
  import                              `import vando_declare_service_py` against `import sqlite3`
                                      (bench/python_import.py)

Where a get's time goes is shown under the table: the select alone (Python's sqlite3 on the
module's file, on the calling thread), the native get (select, JSON bytes, Avro decoding), the
same with the Python value made, and the awaited get; the differences are the decoding, the
Python value and the awaitable.

The record avoids Python ints: the module stores an int as a record of big-endian bytes (its
integers are unbounded), where a fastavro user would declare "long", so a record with an int
would not have one schema for both sides.

Needs `aiosqlite`, which no requirements list of the project carries: install it into the
environment for the run with `.venv/bin/python -m pip install aiosqlite` (`fastavro` comes with
the test requirements).

Run: .venv/bin/python bench/python_stream_bench.py   (about a minute when the machine is idle)
"""

import asyncio
import dataclasses
import glob
import io
import json
import os
import queue
import random
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

try:
    import aiosqlite
    import fastavro
except ImportError as missing:
    sys.exit(f"python_stream_bench: {missing.name} is not installed: "
             f"{sys.executable} -m pip install aiosqlite fastavro")

from vando_declare_service_py import _testing
from vando_declare_service_py.storage.record import PythonSchema

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_import import median_import_seconds  # noqa: E402

ELEMENTS = 1000          # elements in each read store
ROUNDS = 15              # rounds per figure; each figure is their median
SEQUENTIAL_OPS = 300     # awaited reads per round
GATHERS = 5              # batches of GATHER_SIZE gathered gets per round
GATHER_SIZE = 100
TMPFS_PUSHES = 200       # pushes per round on tmpfs
DISK_ROUNDS = 15
DISK_PUSHES = 15         # pushes per round on disk
IMPORT_REPEATS = 15
GROWTH_SIZES = (1_000, 100_000, 1_000_000)

# The store's tables and statements (src/vando/sqlite/file_system.h, file_stream.h).
CREATE_TABLES = [
    "CREATE TABLE IF NOT EXISTS state_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT NULL)",
    "CREATE TABLE IF NOT EXISTS output_schemata (id INTEGER PRIMARY KEY, schema LONGBLOB NOT "
    "NULL)",
    "CREATE TABLE IF NOT EXISTS data (id INTEGER PRIMARY KEY, state LONGBLOB NOT NULL, "
    "state_schema INTEGER NOT NULL, output LONGBLOB NOT NULL, output_schema INTEGER NOT NULL, "
    "FOREIGN KEY(state_schema) REFERENCES state_schemata(id), FOREIGN KEY(output_schema) "
    "REFERENCES output_schemata(id))",
]
OUTPUT_OF_ELEMENT = (
    "SELECT data.output, output_schemata.schema FROM data LEFT JOIN output_schemata ON "
    "data.output_schema = output_schemata.id WHERE data.id = ?1")
LATEST_STATE_SCHEMA = "SELECT id, schema FROM state_schemata ORDER BY id DESC LIMIT 1"
INSERT_STATE_SCHEMA = "INSERT INTO state_schemata (schema) VALUES (:schema)"
LATEST_OUTPUT_SCHEMA = "SELECT id, schema FROM output_schemata ORDER BY id DESC LIMIT 1"
INSERT_OUTPUT_SCHEMA = "INSERT INTO output_schemata (schema) VALUES (:schema)"
INSERT_ELEMENT = (
    "INSERT INTO data (state, state_schema, output, output_schema) VALUES (:state, "
    ":state_schema, :output, :output_schema)")


@dataclasses.dataclass
class Reading:
    sensor: str
    value: float
    ok: bool
    tags: list[str]
    raw: bytes


SCHEMA = PythonSchema(Reading, "null", False)
DECLARATION = _testing.schema_json(SCHEMA)
PARSED = fastavro.parse_schema(json.loads(DECLARATION))


def make_elements(n):
    """n readings that differ in every field."""
    return [Reading(f"sensor-{i}", i / 4, i % 2 == 0, [f"t{j}" for j in range(i % 4)],
                    bytes([i % 256]) * (i % 16))
            for i in range(n)]


def pairs_of(elements):
    """(state, output) pairs: the state of element i is element i - 1."""
    return [(elements[i - 1], elements[i]) for i in range(len(elements))]


def file_system(path):
    return json.dumps({"name": "FileSystem", "data": {
        "path": str(path),
        "data_binary_format": {"Json": {"pretty": True}},
        "schema_binary_format": {"Json": {"pretty": True}},
    }})


IN_MEM = '{"name":"InMem","data":null}'


def median(values):
    return statistics.median(values)


def thread_ids():
    return [int(task.rsplit("/", 1)[1]) for task in glob.glob("/proc/self/task/*")]


def pin(cpus, threads=None):
    """Lets the given threads (default: all the process's threads) run on `cpus` only."""
    for tid in thread_ids() if threads is None else threads:
        try:
            os.sched_setaffinity(tid, cpus)
        except OSError:
            pass  # a thread that ended meanwhile


def thread_sleeps():
    """Voluntary context switches of all the process's threads so far: how often a thread went
    to sleep waiting (for a queue, a lock, the event loop's poll)."""
    total = 0
    for status in glob.glob("/proc/self/task/*/status"):
        try:
            with open(status) as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except OSError:
            pass  # a thread that ended meanwhile
    return total


# ---- (a) aiosqlite + fastavro ----------------------------------------------------------------

def avro_encode(value):
    buffer = io.BytesIO()
    fastavro.schemaless_writer(buffer, PARSED, vars(value))
    return buffer.getvalue()


class AioStore:
    """The stream as a Python user would keep it: aiosqlite, fastavro, the store's statements."""

    def __init__(self, db):
        self.db = db
        self.index = 0
        # Parsed writer schemas by their stored bytes, so that a read parses a schema once.
        self.writers = {DECLARATION.encode(): PARSED}

    @classmethod
    async def open(cls, path):
        db = await aiosqlite.connect(path, isolation_level=None)
        await db.execute("PRAGMA foreign_keys = ON")
        for statement in CREATE_TABLES:
            await db.execute(statement)
        return cls(db)

    async def close(self):
        await self.db.close()

    async def _schema_id(self, latest, insert, encoded):
        rows = await self.db.execute_fetchall(latest)
        if rows and rows[0][1] == encoded:
            return rows[0][0]
        cursor = await self.db.execute(insert, {"schema": encoded})
        return cursor.lastrowid

    async def push(self, state, output):
        state_bytes, output_bytes = avro_encode(state), avro_encode(output)
        schema = DECLARATION.encode()
        await self.db.execute("BEGIN IMMEDIATE")
        try:
            state_id = await self._schema_id(LATEST_STATE_SCHEMA, INSERT_STATE_SCHEMA, schema)
            output_id = await self._schema_id(LATEST_OUTPUT_SCHEMA, INSERT_OUTPUT_SCHEMA, schema)
            await self.db.execute(INSERT_ELEMENT, {
                "state": state_bytes, "state_schema": state_id,
                "output": output_bytes, "output_schema": output_id})
            await self.db.execute("COMMIT")
        except BaseException:
            await self.db.execute("ROLLBACK")
            raise

    async def get(self, index):
        rows = await self.db.execute_fetchall(OUTPUT_OF_ELEMENT, {"1": index + 1})
        if not rows:
            return None
        value, schema = rows[0]
        writer = self.writers.get(schema)
        if writer is None:
            writer = self.writers[schema] = fastavro.parse_schema(json.loads(schema))
        return Reading(**fastavro.schemaless_reader(io.BytesIO(value), writer, PARSED))

    async def next(self):
        value = await self.get(self.index)
        if value is not None:
            self.index += 1
        return value

    def seek(self, index):
        self.index = index


# ---- (b) a bare worker-thread hop ------------------------------------------------------------

class Hop:
    """A worker thread that answers each request on the event loop and does nothing else."""

    def __init__(self, loop):
        self.loop = loop
        self.requests = queue.SimpleQueue()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        call_soon_threadsafe = self.loop.call_soon_threadsafe
        get = self.requests.get
        while (future := get()) is not None:
            call_soon_threadsafe(future.set_result, None)

    def request(self):
        future = self.loop.create_future()
        self.requests.put(future)
        return future

    async def request_task(self):
        """The request as a coroutine, so that gather makes a task of it as of the others."""
        return await self.request()

    def stop(self):
        self.requests.put(None)
        self.thread.join()


# ---- bare sqlite3: the push floor --------------------------------------------------------------

class BareStore:
    """The store's push transaction through Python's sqlite3 module, on the calling thread, with
    the bytes the module writes encoded beforehand."""

    def __init__(self, path):
        self.db = sqlite3.connect(path, isolation_level=None)
        self.db.execute("PRAGMA foreign_keys = ON")
        for statement in CREATE_TABLES:
            self.db.execute(statement)

    def _schema_id(self, latest, insert, encoded):
        row = self.db.execute(latest).fetchone()
        if row is not None and row[1] == encoded:
            return row[0]
        return self.db.execute(insert, {"schema": encoded}).lastrowid

    def push(self, state, state_schema, output, output_schema):
        db = self.db
        db.execute("BEGIN IMMEDIATE")
        try:
            state_id = self._schema_id(LATEST_STATE_SCHEMA, INSERT_STATE_SCHEMA, state_schema)
            output_id = self._schema_id(LATEST_OUTPUT_SCHEMA, INSERT_OUTPUT_SCHEMA,
                                        output_schema)
            db.execute(INSERT_ELEMENT, {"state": state, "state_schema": state_id,
                                        "output": output, "output_schema": output_id})
            db.execute("COMMIT")
        except BaseException:
            db.execute("ROLLBACK")
            raise

    def close(self):
        self.db.close()


def stored_rows(path):
    """A store file's (state, state schema, output, output schema) bytes of every element."""
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        return db.execute(
            "SELECT data.state, state_schemata.schema, data.output, output_schemata.schema "
            "FROM data JOIN state_schemata ON data.state_schema = state_schemata.id "
            "JOIN output_schemata ON data.output_schema = output_schemata.id "
            "ORDER BY data.id").fetchall()
    finally:
        db.close()


# ---- timing ------------------------------------------------------------------------------------

async def sequential(operation, arguments):
    """Awaits operation(x) for each x, one at a time: wall and CPU (all threads) microseconds
    and thread sleeps per operation."""
    sleeps, wall, cpu = thread_sleeps(), time.perf_counter(), time.process_time()
    for x in arguments:
        await operation(x)
    n = len(arguments)
    return ((time.perf_counter() - wall) / n * 1e6, (time.process_time() - cpu) / n * 1e6,
            (thread_sleeps() - sleeps) / n)


async def gathered(operation, batches):
    """Operations per second when each batch of indexes is gathered at once."""
    start = time.perf_counter()
    count = 0
    for batch in batches:
        await asyncio.gather(*(operation(i) for i in batch))
        count += len(batch)
    return (count / (time.perf_counter() - start),)


async def rounds(measures, count):
    """Runs every measure `count` times, in a new order each round, so that a burst of load from
    elsewhere falls on all of them alike; returns each measure's medians (each measure gives a
    tuple of figures)."""
    figures = {key: [] for key in measures}
    keys = list(measures)
    shuffle = random.Random(1)
    for _ in range(count):
        shuffle.shuffle(keys)
        for key in keys:
            figures[key].append(await measures[key]())
    return {key: tuple(median(column) for column in zip(*values))
            for key, values in figures.items()}


def timed_pushes(push, arguments):
    """Wall and CPU (all threads) microseconds per call of the synchronous push(*x)."""
    wall, cpu = time.perf_counter(), time.process_time()
    for x in arguments:
        push(*x)
    n = len(arguments)
    return ((time.perf_counter() - wall) / n * 1e6, (time.process_time() - cpu) / n * 1e6)


async def timed_async_pushes(push, arguments):
    wall, cpu = time.perf_counter(), time.process_time()
    for x in arguments:
        await push(*x)
    n = len(arguments)
    return ((time.perf_counter() - wall) / n * 1e6, (time.process_time() - cpu) / n * 1e6)


# ---- the run -----------------------------------------------------------------------------------

class Check(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Check(what)


async def open_module_stream(description):
    return await _testing.storage_provider(description).try_provide_owned_stream(SCHEMA, SCHEMA)


async def fill(pairs, aio, module, in_mem):
    for state, output in pairs:
        await aio.push(state, output)
        await module.push(state, output)
        await in_mem.push(state, output)


async def check_read_back(elements, aio, module, module_path):
    """Both sides give back the values pushed, through get and through next; the module's stored
    bytes are fastavro's encoding of the same values, written as pretty JSON arrays."""
    for i, expected in enumerate(elements):
        got_a, got_c = await aio.get(i), await module.get(i)
        check(got_a == expected, f"aiosqlite + fastavro read back {got_a!r} at {i}")
        check(got_c == expected, f"the module read back {got_c!r} at {i}")
    check(await aio.get(len(elements)) is None and await module.get(len(elements)) is None,
          "a get past the end gives None on both sides")
    aio.seek(0)
    await module.seek(0)
    for i, expected in enumerate(elements):
        got_a, got_c = await aio.next(), await module.next()
        check(got_a == expected and got_c == expected, f"next read back different values at {i}")
    check(await aio.next() is None and await module.next() is None, "next past the end")
    rows = stored_rows(module_path)
    check(len(rows) == len(elements), "the module's file holds every element")
    for (state, state_schema, output, _), (expected_state, expected) in zip(
            rows, pairs_of(elements)):
        check(bytes(json.loads(output)) == avro_encode(expected)
              and bytes(json.loads(state)) == avro_encode(expected_state),
              "the module's stored bytes differ from fastavro's encoding")
        check(json.loads(state_schema)["avro"]["schema"]["Record"]["name"] == "Reading",
              "the stored schema names the record")
    return rows


def native_measures(db, module, order):
    """The measures of where a get's time goes, in microseconds per get on the calling thread:
    the select through Python's sqlite3 (`db`, on the module's file), and the OwnedStream's native
    get without and with the Python value made (_testing.native_gets)."""

    async def select():
        start = time.perf_counter()
        for i in order:
            db.execute(OUTPUT_OF_ELEMENT, {"1": i + 1}).fetchone()
        return ((time.perf_counter() - start) / len(order) * 1e6,)

    async def native_get():
        return (_testing.native_gets(module, order) / len(order) * 1e6,)

    async def native_get_python():
        return (_testing.native_gets(module, order, True) / len(order) * 1e6,)
    return {("select", "native"): select, ("get", "native"): native_get,
            ("get python", "native"): native_get_python}


async def trivial():
    return 0


async def measure_reads(aio, hop, module, in_mem, order, batches, native):
    """Medians of every read measure: (wall us, CPU us, sleeps) per awaited operation,
    (operations per second,) for the gathered ones, and the `native` measures. Three measures
    pin threads to processors, to show what a hop costs within one processor and across two."""
    allowed = os.sched_getaffinity(0)
    first, *others = sorted(allowed)

    async def pinned(layout, measure):
        try:
            for cpus, threads in layout:
                pin(cpus, threads)
            return await measure()
        finally:
            pin(allowed)

    loop_thread = [threading.get_native_id()]
    hop_thread = [hop.thread.native_id]
    pinned_measures = {
        ("hop one cpu", "b"): lambda: pinned(
            [({first}, loop_thread + hop_thread)],
            lambda: sequential(lambda _: hop.request(), order)),
        ("get one cpu", "c"): lambda: pinned(
            [({first}, None)], lambda: sequential(module.get, order)),
    }
    if others:
        pinned_measures["hop two cpus", "b"] = lambda: pinned(
            [({first}, loop_thread), ({others[0]}, hop_thread)],
            lambda: sequential(lambda _: hop.request(), order))

    async def next_a():
        aio.seek(0)
        return await sequential(lambda _: aio.next(), order)

    async def next_c():
        await module.seek(0)
        return await sequential(lambda _: module.next(), order)

    measures = {
        ("get", "a"): lambda: sequential(aio.get, order),
        ("get", "c"): lambda: sequential(module.get, order),
        ("get", "c in memory"): lambda: sequential(in_mem.get, order),
        ("hop", "b"): lambda: sequential(lambda _: hop.request(), order),
        ("next", "a"): next_a,
        ("next", "c"): next_c,
        ("gather", "a"): lambda: gathered(aio.get, batches),
        ("gather", "b"): lambda: gathered(lambda _: hop.request_task(), batches),
        ("gather", "c"): lambda: gathered(module.get, batches),
        ("index", "c"): lambda: sequential(lambda _: module.index(), order),
        ("trivial", "py"): lambda: sequential(lambda _: trivial(), order),
        ("len", "c"): lambda: sequential(lambda _: module.len(), order[:len(order) // 4]),
        **native,
        **pinned_measures,
    }
    return await rounds(measures, ROUNDS)


async def measure_pushes(folder, pairs, rows, pushes, count):
    """Wall and CPU microseconds per push of each side on new files in `folder`."""
    folder = tempfile.mkdtemp(dir=folder, prefix="push-")
    aio = await AioStore.open(os.path.join(folder, "a.sqlite3"))
    module = await open_module_stream(file_system(os.path.join(folder, "c.sqlite3")))
    bare = BareStore(os.path.join(folder, "bare.sqlite3"))
    module_pairs = [pairs[k % len(pairs)] for k in range(pushes)]
    bare_rows = [rows[k % len(rows)] for k in range(pushes)]

    async def bare_pushes():
        return timed_pushes(bare.push, bare_rows)

    try:
        figures = await rounds({
            "a": lambda: timed_async_pushes(aio.push, module_pairs),
            "c": lambda: timed_async_pushes(module.push, module_pairs),
            "bare": bare_pushes,
        }, count)
    finally:
        await aio.close()
        bare.close()
        del module  # the last reference: closes the connection and ends its worker
    written = stored_rows(os.path.join(folder, "c.sqlite3"))
    check(len(written) == pushes * count
          and written == stored_rows(os.path.join(folder, "bare.sqlite3")),
          "the bare sqlite3 push wrote other bytes than the module")
    return figures


async def largest_tick_gap(stream, order, seconds=0.5):
    """The largest gap between the ticks of a task that sleeps 1 ms at a time while this task
    awaits gets of `stream` in a tight loop for `seconds`."""
    gaps = []
    done = False

    async def ticker():
        last = time.perf_counter()
        while not done:
            await asyncio.sleep(0.001)
            now = time.perf_counter()
            gaps.append(now - last)
            last = now

    ticking = asyncio.create_task(ticker())
    await asyncio.sleep(0.01)
    gaps.clear()
    start = time.perf_counter()
    k = 0
    while time.perf_counter() - start < seconds:
        await stream.get(order[k % len(order)])
        k += 1
    done = True
    await ticking
    return max(gaps) * 1e3, k / seconds


async def growth(folder, rows, sizes, order_size):
    """Awaited get and next (us/op) on FileSystem stores of each size, filled with the module's
    own stored rows copied in bare (one transaction each)."""
    figures = {}
    for size in sizes:
        path = os.path.join(folder, f"growth-{size}.sqlite3")
        module = await open_module_stream(file_system(path))
        await module.push(*pairs_of(make_elements(2))[1])  # the tables and schema rows
        db = sqlite3.connect(path, isolation_level=None)
        db.execute("BEGIN")
        db.executemany("INSERT INTO data (state, state_schema, output, output_schema) "
                       "VALUES (?, 1, ?, 1)",
                       ((rows[k % len(rows)][0], rows[k % len(rows)][2])
                        for k in range(size - 1)))
        db.execute("COMMIT")
        db.close()
        check(await module.len() == size, f"the store of {size} elements holds them all")
        order = random.Random(size).sample(range(size), order_size)

        async def nexts():
            await module.seek(order[0])
            return await sequential(lambda _: module.next(),
                                    range(min(order_size, size - order[0])))
        figures[size] = await rounds({
            "get": lambda: sequential(module.get, order), "next": nexts}, 5)
        del module
        os.remove(path)
    return figures


def fmt(value, digits=1):
    return f"{value:,.{digits}f}"


def print_table(lines):
    header = ("operation", "unit", "(a) aiosqlite", "(b) hop", "(c) module", "reference",
              "target", "ratio", "met")
    widths = [30, 10, 14, 9, 11, 22, 10, 7, 4]
    rule = "-" * (sum(widths) + len(widths) - 1)
    print(" ".join(f"{h:<{w}}" if i < 2 else f"{h:>{w}}" for i, (h, w) in
                   enumerate(zip(header, widths))))
    print(rule)
    for line in lines:
        print(" ".join(f"{str(c):<{w}}" if i < 2 else f"{str(c):>{w}}" for i, (c, w) in
                       enumerate(zip(line, widths))))
    print(rule)


HOPS = """\
Thread hops of one awaited get (python/src/py/bridge/python_future.cc, python/src/py/storage/
stream_methods.h, src/vando/async/inline_strand.h, src/vando/sqlite/client.h):
  On an idle stream, none. PythonFuture.__await__ spawns the operation on an InlineStrand of its
  own, which runs it at once on the loop's thread: the uncontended stream lock
  (AsyncRwLock::try_acquire), then Client::run_here_or_queued runs the select on this thread
  (the connection is idle: its try-lock succeeds; busy timeout 0), decodes the JSON bytes and the
  Avro value; the operation has finished before __await__ returns, so the dataclass is made there
  and returned by a ReadyOutcome iterator at the first step: no asyncio future, no turn of the
  loop. About once per millisecond of such completions the outcome goes through a future instead
  (call_soon), so that other tasks run.
  When the connection is in use (a push on the worker) or another connection holds a lock, the
  select goes to the stream's worker (1 hop) and the outcome comes back through the loop's
  call_soon_threadsafe (1 hop), as (b).
Gathered gets: get takes the stream's lock exclusively (stream_methods.h); each gathered get
  finishes during its own task's first step, so the rate is set by the loop's work per task."""


async def main():
    loop = asyncio.get_running_loop()
    elements = make_elements(ELEMENTS)
    pairs = pairs_of(elements)
    shuffle = random.Random(20240501)
    order = shuffle.sample(range(ELEMENTS), SEQUENTIAL_OPS)
    batches = [shuffle.sample(range(ELEMENTS), GATHER_SIZE) for _ in range(GATHERS)]
    tmpfs_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    started = time.perf_counter()

    with tempfile.TemporaryDirectory(dir=tmpfs_root, prefix="python_stream_bench-") as reads:
        module_path = os.path.join(reads, "c.sqlite3")
        aio = await AioStore.open(os.path.join(reads, "a.sqlite3"))
        module = await open_module_stream(file_system(module_path))
        in_mem = await open_module_stream(IN_MEM)
        hop = Hop(loop)
        reader = None
        try:
            await fill(pairs, aio, module, in_mem)
            rows = await check_read_back(elements, aio, module, module_path)
            reader = sqlite3.connect(f"file:{module_path}?mode=ro", uri=True)
            native = native_measures(reader, module, order)
            r = await measure_reads(aio, hop, module, in_mem, order, batches, native)
            gap_ms, fair_rate = await largest_tick_gap(module, order)
        finally:
            if reader is not None:
                reader.close()
            hop.stop()
            await aio.close()
        del module, in_mem
        tmpfs = await measure_pushes(reads, pairs, rows, TMPFS_PUSHES, ROUNDS)
        grown = await growth(reads, rows, GROWTH_SIZES, SEQUENTIAL_OPS)
    with tempfile.TemporaryDirectory(dir=os.getcwd(), prefix=".python_stream_bench-") as disk:
        on_disk = await measure_pushes(disk, pairs, rows, DISK_PUSHES, DISK_ROUNDS)
    import_ours = median_import_seconds("vando_declare_service_py", IMPORT_REPEATS)
    import_sqlite3 = median_import_seconds("sqlite3", IMPORT_REPEATS)
    elapsed = time.perf_counter() - started

    select_us = r["select", "native"][0]
    native_us, native_py_us = r["get", "native"][0], r["get python", "native"][0]
    hop_us = r["hop", "b"][0]
    lines = []
    for name, label in (("get", "get, awaited one at a time"),
                        ("next", "next, awaited one at a time")):
        ours, theirs = r[name, "c"][0], r[name, "a"][0]
        lines.append((label, "us/op", fmt(theirs), fmt(hop_us), fmt(ours), f"(a) {theirs:.1f}",
                      ">= 4.00x", f"{theirs / ours:.2f}", "yes" if theirs >= 4 * ours else "NO"))
        lines.append((f"{name}, against the native get", "us/op", "-", "-", fmt(ours),
                      f"native {native_py_us:.1f}", "<= 1.30x", f"{ours / native_py_us:.2f}",
                      "yes" if ours <= 1.3 * native_py_us else "NO"))
    theirs, ours = r["gather", "a"][0], r["gather", "c"][0]
    lines.append((f"{GATHER_SIZE} gets gathered", "gets/s", fmt(theirs, 0),
                  fmt(r["gather", "b"][0], 0), fmt(ours, 0), f"(a) {theirs:,.0f}",
                  ">= 4.00x", f"{ours / theirs:.2f}", "yes" if ours >= 4 * theirs else "NO"))
    ours, trivial_us = r["index", "c"][0], r["trivial", "py"][0]
    lines.append(("index, awaited", "us/op", "-", fmt(hop_us), fmt(ours),
                  f"async def {trivial_us:.2f}", "<= 10.0x", f"{ours / trivial_us:.2f}",
                  "yes" if ours <= 10 * trivial_us else "NO"))
    for label, k, target in (("push tmpfs, wall", 0, None), ("push tmpfs, CPU (all threads)", 1,
                                                             1.5)):
        bare = tmpfs["bare"][k]
        ratio = tmpfs["c"][k] / bare
        lines.append((label, "us/push", fmt(tmpfs["a"][k]), "-", fmt(tmpfs["c"][k]),
                      f"bare sqlite3 {bare:.1f}", f"<= {target:.2f}x" if target else "report",
                      f"{ratio:.2f}", ("yes" if ratio <= target else "NO") if target else ""))
    rate = {side: 1e6 / figures[0] for side, figures in on_disk.items()}
    ratio = rate["c"] / rate["bare"]
    lines.append(("push disk", "pushes/s", fmt(rate["a"], 0), "-", fmt(rate["c"], 0),
                  f"bare sqlite3 {rate['bare']:,.0f}", ">= 0.95x", f"{ratio:.2f}",
                  "yes" if ratio >= 0.95 else "NO"))
    lines.append(("1 ms ticker's largest gap", "ms", "-", "-", fmt(gap_ms, 2), "-", "<= 10 ms",
                  "-", "yes" if gap_ms <= 10 else "NO"))
    lines.append(("import", "ms", "-", "-", fmt(import_ours * 1e3, 2),
                  f"sqlite3 {import_sqlite3 * 1e3:.2f}", "report",
                  f"{import_ours / import_sqlite3:.2f}", ""))

    print(f"python {sys.version.split()[0]}, aiosqlite {aiosqlite.__version__}, fastavro "
          f"{fastavro.__version__}, sqlite {sqlite3.sqlite_version}, {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.2f} (other work on the machine shows in every "
          f"figure)")
    print(f"{ELEMENTS} elements per store; medians of {ROUNDS} rounds (each in a new order) of "
          f"{SEQUENTIAL_OPS} awaited reads, {GATHERS} x {GATHER_SIZE} gathered gets, "
          f"{TMPFS_PUSHES} pushes on tmpfs, and {DISK_ROUNDS} rounds of {DISK_PUSHES} pushes on "
          f"disk; ran {elapsed:.0f} s")
    print("checked first: both sides give the pushed values back through get and next, the "
          "module stores fastavro's bytes, and the bare pushes write the module's bytes")
    print()
    print_table(lines)
    print("push disk waits for the disk's syncs, and the disk is shared: its rates move from run "
          "to run by more than the sides differ.")
    print(f"While the ticker ran, the reading task awaited {fair_rate:,.0f} gets/s.")
    print()
    get_us = r["get", "c"][0]
    print("Where an awaited get's time goes (us per get, medians):")
    print(f"  the select alone (Python's sqlite3, this thread)        {select_us:8.2f}")
    print(f"  + JSON bytes and Avro decoding (native get: {native_us:.2f})     "
          f"{native_us - select_us:8.2f}")
    print(f"  + the Python value (native get with it: {native_py_us:.2f})       "
          f"{native_py_us - native_us:8.2f}")
    print(f"  + the awaitable (awaited get: {get_us:.2f})                   "
          f"{get_us - native_py_us:8.2f}")
    print()
    print("Growth: awaited get and next on FileSystem stores of each size (us/op, medians of 5 "
          "rounds):")
    print(f"  {'elements':>10} {'get':>8} {'next':>8}")
    for size, figures in grown.items():
        print(f"  {size:>10,} {figures['get'][0]:8.1f} {figures['next'][0]:8.1f}")
    print()
    print("Where the module's time goes, per awaited operation (medians; CPU of all threads):")
    print(f"  {'':58} {'wall us':>8} {'CPU us':>8} {'sleeps':>7}")
    splits = [
        ("(a) get: aiosqlite (1 hop each way) + fastavro", r["get", "a"]),
        ("(b) bare hop: loop -> thread -> loop", r["hop", "b"]),
        ("awaiting a trivial async def", r["trivial", "py"]),
        ("(c) index: on the loop, shared lock", r["index", "c"]),
        ("(c) get, InMem stream: + read, value -> dataclass", r["get", "c in memory"]),
        ("(c) get, FileSystem: + select, JSON decoding", r["get", "c"]),
        ("(c) len, FileSystem: + COUNT in a transaction", r["len", "c"]),
    ]
    if ("hop two cpus", "b") in r:
        splits.insert(2, ("(b) bare hop, pinned: the two threads on two processors",
                          r["hop two cpus", "b"]))
    splits.insert(2, ("(b) bare hop, pinned: the two threads on one processor",
                      r["hop one cpu", "b"]))
    splits.insert(-1, ("(c) get, FileSystem, pinned: every thread on one processor",
                       r["get one cpu", "c"]))
    for label, (wall, cpu, sleeps) in splits:
        print(f"  {label:58} {wall:8.1f} {cpu:8.1f} {sleeps:7.2f}")
    print("  sleeps: voluntary context switches of all the process's threads per operation")
    print()
    print(HOPS)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except Check as failed:
        sys.exit(f"python_stream_bench: the sides disagree: {failed}")
