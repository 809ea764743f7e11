"""The storage classes: StorageType and OwnedStorageType (declarations), StorageProvider, and the
streams Stream and OwnedStream with their awaitables.

Providers come from the internal hook `_testing.storage_provider`, which rebuilds a provider from
its description and binds it to the running event loop. Each test runs its own event loop."""

import asyncio
import datetime
import gc
import json
import os
import sys
import time
from dataclasses import dataclass, field, make_dataclass

import pytest

from vando_declare_service_py import _testing
from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.storage import OwnedStorageType, StorageProvider, StorageType
from vando_declare_service_py.storage.impls.stream import OwnedStream, Stream
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Storage

UTC = datetime.timezone.utc
SEEK_ERROR = ("vando_storage::impls::stream::stream_seek_error::StreamSeekError"
              "<vando_error::VANDOError>")
PROVIDE_OWNED_ERROR = ("vando_storage::provider::error::try_provide_owned_stream_error::"
                       "TryProvideOwnedStreamError<vando_error::VANDOError>")
IN_MEM = '{"name":"InMem","data":null}'
EMPTY = '{"name":"Empty","data":null}'


@dataclass
class Tally:
    count: int
    seen: list[str]


@dataclass
class Reading:
    value: float
    at: datetime.datetime
    tags: dict[str, int] = field(default_factory=dict)
    raw: bytes = b""


TALLY = PythonSchema(Tally, "null", True)
READING = PythonSchema(Reading, "deflate", False)


def elements(n):
    """n (state, output) pairs that differ in every field."""
    return [(Tally(i, [f"s{j}" for j in range(i)]),
             Reading(i / 4, datetime.datetime(2024, 5, 1, 12, i, tzinfo=UTC), {"i": i},
                     bytes([i]) * i))
            for i in range(n)]


def file_system(path):
    return json.dumps({"name": "FileSystem", "data": {
        "path": str(path),
        "data_binary_format": {"Json": {"pretty": False}},
        "schema_binary_format": {"Json": {"pretty": True}},
    }})


def run(test):
    """Runs the coroutine function `test` in a new event loop and returns its result."""
    return asyncio.run(test())


@pytest.fixture(params=["InMem", "FileSystem"])
def description(request, tmp_path):
    """The description of an empty store of each kind that keeps elements."""
    return IN_MEM if request.param == "InMem" else file_system(tmp_path / "stream.sqlite3")


async def owned_stream(description, state=TALLY, output=READING):
    stream = await _testing.storage_provider(description).try_provide_owned_stream(state, output)
    assert isinstance(stream, OwnedStream)
    return stream


# ---- the classes themselves ----

@pytest.mark.parametrize("member, signature", [
    (StorageType.no_storage, "()"), (StorageType.stream, "(output_schema)"),
    (StorageType.__class_getitem__, "($cls, _types)"),
    (OwnedStorageType.no_storage, "()"),
    (OwnedStorageType.stream, "(state_schema, output_schema)"),
    (OwnedStorageType.__class_getitem__, "($cls, _types)"),
    (StorageProvider.try_provide_stream, "($self, schema)"),
    (StorageProvider.try_provide_owned_stream, "($self, state_schema, output_schema)"),
    (Stream.index, "($self)"), (Stream.len, "($self)"), (Stream.get, "(index: int)"),
    (Stream.next, "($self)"), (Stream.seek, "($self, index)"), (Stream.storage_type, "()"),
    (Stream.__class_getitem__, "($cls, _types)"),
    (OwnedStream.get, "($self, index)"), (OwnedStream.push, "($self, state, output)"),
    (OwnedStream.seek, "($self, index)"), (OwnedStream.storage_type, "()"),
])
def test_text_signatures(member, signature):
    assert member.__text_signature__ == signature


def test_classes_have_no_constructor_and_stand_for_themselves_in_hints():
    for cls in (StorageType, OwnedStorageType, StorageProvider, Stream, OwnedStream):
        assert cls.__bases__ == (object,)
        assert cls.__doc__ is None
        with pytest.raises(TypeError):
            cls()
    assert StorageType[Reading] is StorageType
    assert OwnedStorageType[Tally, Reading] is OwnedStorageType
    assert Stream[Reading] is Stream
    assert OwnedStream[Tally, Reading] is OwnedStream
    assert Stream.get.__doc__ == "Gets the stream element at the given index."
    assert OwnedStream.get.__doc__ is None


def test_storage_type_is_synchronous_on_the_class_and_on_objects():
    assert Stream.storage_type() == Storage.Stream
    assert OwnedStream.storage_type() == Storage.Stream

    async def on_objects():
        stream = await owned_stream(IN_MEM)
        return stream.storage_type()
    assert run(on_objects) == Storage.Stream


def test_declarations_take_python_schemas_only():
    assert isinstance(StorageType.no_storage(), StorageType)
    assert isinstance(StorageType.stream(READING), StorageType)
    assert isinstance(OwnedStorageType.no_storage(), OwnedStorageType)
    assert isinstance(OwnedStorageType.stream(state_schema=TALLY, output_schema=READING),
                      OwnedStorageType)
    cases = [
        (lambda: StorageType.stream(Reading), "output_schema", "type"),
        (lambda: StorageType.stream(Reading(1.0, datetime.datetime.now(UTC))), "output_schema",
         "Reading"),
        (lambda: OwnedStorageType.stream(Tally, Reading), "state_schema", "type"),
        (lambda: OwnedStorageType.stream(TALLY, "x"), "output_schema", "str"),
    ]
    for call, argument, type_name in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == (
            f"argument '{argument}': '{type_name}' object cannot be converted to 'PythonSchema'")


# ---- streams: the main paths ----

def test_round_trip_of_dataclasses_with_cursor_and_seek(description):
    pairs = elements(3)
    outputs = [output for _, output in pairs]

    async def test():
        stream = await owned_stream(description)
        assert (await stream.len(), await stream.index(), await stream.next()) == (0, 0, None)
        assert await stream.index() == 0
        for state, output in pairs:
            assert await stream.push(state, output) is None
        assert await stream.len() == 3
        assert await stream.get(1) == outputs[1]
        assert await stream.get(3) is None
        assert await stream.index() == 0, "get does not move the cursor"
        assert [await stream.next() for _ in range(3)] == outputs
        assert (await stream.index(), await stream.next(), await stream.index()) == (3, None, 3)
        await stream.seek(3)
        assert await stream.next() is None
        with pytest.raises(VANDOPyError) as info:
            await stream.seek(4)
        assert (info.value.message, info.value.error_type) == (
            "index out-of-range: must be in [0, 3]", SEEK_ERROR)
        assert await stream.index() == 3, "a refused seek leaves the cursor"
        await stream.seek(1)
        assert await stream.next() == outputs[1]
    run(test)


def test_a_stream_reads_what_the_owned_stream_of_the_same_file_pushed(tmp_path):
    description = file_system(tmp_path / "stream.sqlite3")
    pairs = elements(4)

    async def test():
        owned = await owned_stream(description)
        for state, output in pairs:
            await owned.push(state, output)
        reader = await _testing.storage_provider(description).try_provide_stream(READING)
        assert isinstance(reader, Stream)
        assert reader.storage_type() == Storage.Stream
        assert await reader.len() == 4
        assert await reader.get(2) == pairs[2][1]
        await reader.seek(3)
        assert (await reader.next(), await reader.index()) == (pairs[3][1], 4)
        assert await owned.index() == 0, "each stream object has its own cursor"
    run(test)


def test_providers_without_a_stream_give_none():
    async def test():
        empty = _testing.storage_provider(EMPTY)
        return (await empty.try_provide_stream(READING),
                await empty.try_provide_owned_stream(TALLY, READING))
    assert run(test) == (None, None)


def test_a_provider_error_raises_when_awaited(tmp_path):
    async def test():
        provider = _testing.storage_provider(file_system(tmp_path / "missing" / "s.sqlite3"))
        awaitable = provider.try_provide_owned_stream(TALLY, READING)
        with pytest.raises(VANDOPyError) as info:
            await awaitable
        return info.value
    error = run(test)
    assert error.error_type == PROVIDE_OWNED_ERROR
    assert error.message.startswith("provider error: couldn't create SQLite client: ")


# ---- streams: failures ----

def test_wrong_arguments_raise_at_call_time_naming_the_argument():
    async def test():
        provider = _testing.storage_provider(IN_MEM)
        stream = await owned_stream(IN_MEM)
        state, output = elements(1)[0]
        cases = [
            (lambda: stream.get(-1), OverflowError,
             "argument 'index': can't convert negative int to unsigned"),
            (lambda: stream.get("1"), TypeError,
             "argument 'index': 'str' object cannot be converted to 'int'"),
            (lambda: stream.seek(2 ** 64), OverflowError,
             "argument 'index': int too big to convert"),
            (lambda: stream.seek(1.0), TypeError,
             "argument 'index': 'float' object cannot be converted to 'int'"),
            (lambda: stream.push((1, 2), output), TypeError,
             "argument 'state': 'tuple' object cannot be converted to 'Record'"),
            (lambda: stream.push(state, (1,)), TypeError,
             "argument 'output': 'tuple' object cannot be converted to 'Record'"),
            (lambda: stream.push(state, {1: "x"}), TypeError,
             "argument 'output': 'int' object cannot be converted to 'str'"),
            (lambda: stream.push(state, datetime.datetime(2024, 1, 1)), ValueError,
             "datetime has no timezone"),
            (lambda: provider.try_provide_stream(Reading), TypeError,
             "argument 'schema': 'type' object cannot be converted to 'PythonSchema'"),
            (lambda: provider.try_provide_owned_stream(TALLY, None), TypeError,
             "argument 'output_schema': 'NoneType' object cannot be converted to 'PythonSchema'"),
        ]
        for call, error, message in cases:
            with pytest.raises(error) as info:
                call()
            assert str(info.value) == message
        assert await stream.len() == 0, "nothing was appended"
    run(test)


def test_a_value_that_does_not_fit_the_schema_fails_when_awaited_and_appends_nothing(description):
    async def test():
        stream = await owned_stream(description)
        state, output = elements(1)[0]
        awaitable = stream.push(state, Tally(1, []))  # a Tally where a Reading belongs
        with pytest.raises(VANDOPyError) as info:
            await awaitable
        assert info.value.error_type is None
        assert info.value.message == (
            "value does not match schema: unknown field 'count' in record 'Reading'")
        assert await stream.len() == 0
        await stream.push(state, output)
        assert await stream.len() == 1
    run(test)


def test_a_stored_value_the_reader_cannot_build_raises_and_next_moves_on(tmp_path):
    # The reader's class has the stored record's name and fields but refuses negative values.
    def refuse_negative(self):
        if self.x < 0:
            raise ValueError("negative x")
    Strict = make_dataclass("Item", [("x", int)], namespace={"__post_init__": refuse_negative})
    Item = make_dataclass("Item", [("x", int)])
    schema = PythonSchema(Item, "null", True)
    description = file_system(tmp_path / "stream.sqlite3")

    async def test():
        owned = await owned_stream(description, schema, schema)
        await owned.push(Item(0), Item(-1))
        await owned.push(Item(0), Item(2))
        reader = await _testing.storage_provider(description).try_provide_stream(
            PythonSchema(Strict, "null", True))
        with pytest.raises(ValueError, match="negative x"):
            await reader.get(0)
        with pytest.raises(ValueError, match="negative x"):
            await reader.next()
        assert await reader.index() == 1
        assert await reader.next() == Strict(2)
    run(test)


# ---- awaitables ----

def test_an_awaitable_does_nothing_until_awaited_and_only_once():
    async def test():
        stream = await owned_stream(IN_MEM)
        state, output = elements(1)[0]
        stream.push(state, output)  # never awaited
        assert await stream.len() == 0
        push = stream.push(state, output)
        assert await stream.len() == 0
        await push
        assert await stream.len() == 1
        move = stream.next()
        assert await stream.index() == 0
        assert await move == output
        with pytest.raises(RuntimeError, match="already awaited"):
            await move
        assert await stream.index() == 1
    run(test)


def test_gathered_operations_on_several_streams_all_complete(tmp_path):
    async def test():
        streams = [await owned_stream(IN_MEM),
                   await owned_stream(file_system(tmp_path / "a.sqlite3"))]
        pairs = elements(5)

        async def push_all(stream):
            # In order on each stream; the two streams at the same time.
            for st, out in pairs:
                await stream.push(st, out)

        await asyncio.gather(*(push_all(s) for s in streams))
        got = await asyncio.gather(*(s.get(i) for s in streams for i in range(5)),
                                   *(s.len() for s in streams))
        assert got == [out for _ in streams for _, out in pairs] + [5, 5]
    run(test)


def test_concurrent_next_calls_share_one_cursor_and_read_each_element_once(description):
    # next is exclusive: without the stream's lock two calls could read the same element of a
    # store whose cursor is a bare atomic cell.
    async def test():
        stream = await owned_stream(description)
        pairs = elements(12)
        for state, output in pairs:
            await stream.push(state, output)
        got = await asyncio.gather(*(stream.next() for _ in range(14)))
        assert sorted((r for r in got if r is not None), key=lambda r: r.value) == [
            out for _, out in pairs]
        assert got.count(None) == 2
        assert await stream.index() == 12
    run(test)


def test_cancelled_awaits_leave_the_stream_usable():
    async def test():
        stream = await owned_stream(IN_MEM)
        for state, output in elements(3):
            await stream.push(state, output)
        tasks = [asyncio.ensure_future(stream.get(i % 3)) for i in range(40)]
        await asyncio.sleep(0)
        for task in tasks[::2]:
            task.cancel()
        await asyncio.gather(*tasks, return_exceptions=True)
        assert await asyncio.wait_for(stream.len(), timeout=10) == 3
        await asyncio.wait_for(stream.seek(2), timeout=10)
        assert await stream.index() == 2
    run(test)


def test_round_trips_leave_reference_counts_unchanged():
    state, output = Tally(7, ["a"]), Reading(0.5, datetime.datetime(2024, 1, 1, tzinfo=UTC))

    async def test():
        stream = await owned_stream(IN_MEM)
        await stream.push(state, output)
        await stream.get(0)
        before = await settled_counts(state, output, READING)
        for i in range(10_000):
            await stream.push(state, output)
            assert await stream.get(i + 1) == output
        after = await settled_counts(state, output, READING)
        return before, after
    before, after = run(test)
    # A leak or an over-release would move a count by thousands; a reference that a finished
    # operation is still handing back (released through the deferred queue at the next
    # interpreter-lock hand-over) may move it by one or two either way.
    assert all(abs(a - b) <= 2 for a, b in zip(after, before)), (before, after)


async def settled_counts(*objects):
    """The reference counts of `objects` once they stop moving: references that finished
    operations hand back (from native threads waiting for the interpreter lock, or in callbacks
    the loop has yet to run) are released first, however slowly a loaded machine lets them, and
    so are those of garbage that earlier tests left for the collector (cycles through frames and
    tracebacks that hold the schema)."""
    previous = None
    for _ in range(200):
        time.sleep(0.005)  # the interpreter lock is free: waiting threads release what they hold
        await asyncio.sleep(0)
        gc.collect()
        counts = tuple(sys.getrefcount(o) for o in objects)
        if counts == previous:
            return counts
        previous = counts
    return previous


def test_file_streams_provided_and_dropped_leave_no_thread_or_descriptor_behind(tmp_path):
    # Each FileSystem stream has a connection of its own, served by a worker thread of its own.
    def held():
        return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

    async def test():
        provider = _testing.storage_provider(file_system(tmp_path / "stream.sqlite3"))
        kept = await provider.try_provide_owned_stream(TALLY, READING)
        await kept.push(*elements(1)[0])
        before = held()  # the kept stream's thread and connection included
        for _ in range(1000):
            dropped = await provider.try_provide_owned_stream(TALLY, READING)
            assert await dropped.len() == 1
        del dropped
        # A dropped stream's worker ends on its own, soon after.
        deadline = time.monotonic() + 30
        after = held()
        while (after[0] > before[0] or after[1] > before[1]) and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
            after = held()
        return before, after
    before, after = run(test)
    assert after[0] <= before[0] and after[1] <= before[1], (before, after)


class LoopWithoutReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch file descriptors, as some event loops cannot."""
    asked = 0

    def add_reader(self, *args):
        LoopWithoutReaders.asked += 1
        raise NotImplementedError


@pytest.mark.parametrize("loop_factory", [asyncio.SelectorEventLoop, LoopWithoutReaders])
def test_outcomes_of_worker_threads_reach_loops_with_and_without_readers(tmp_path, loop_factory):
    # A push finishes on the stream's worker thread, which hands its outcome to the loop.
    pairs = elements(20)

    async def test():
        stream = await owned_stream(file_system(tmp_path / "stream.sqlite3"))
        for state, output in pairs:
            assert await stream.push(state, output) is None
        await asyncio.gather(*(stream.push(state, output) for state, output in pairs))
        return [await stream.get(i) for i in range(40)]
    asked = LoopWithoutReaders.asked
    with asyncio.Runner(loop_factory=loop_factory) as runner:
        # An outcome that never reached the loop fails the test instead of hanging it.
        got = runner.run(asyncio.wait_for(test(), 60))
    assert got == [output for _, output in pairs] * 2
    assert LoopWithoutReaders.asked > asked or loop_factory is not LoopWithoutReaders


def test_loops_that_closed_leave_no_descriptor_behind(tmp_path):
    # Each provider bound to a loop has it watch a descriptor, given back when the loop closes.
    description = file_system(tmp_path / "stream.sqlite3")

    async def test():
        stream = await owned_stream(description)
        await stream.push(*elements(1)[0])
    run(test)
    gc.collect()
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        run(test)
    gc.collect()
    assert len(os.listdir("/proc/self/fd")) <= before
