"""How awaited stream reads complete, and `async for` over streams.

Awaited operations that can finish without waiting finish during the await, on the awaiting
thread: no thread hop, no turn of the event loop. What may wait (a lock held by another
connection, a push) goes to the stream's worker, and the loop goes on meanwhile. A task that only
meets inline completions still lets other tasks run about once per millisecond."""

import asyncio
import sqlite3
import time
from dataclasses import dataclass

import pytest

from test_storage_classes import IN_MEM, file_system, owned_stream, run
from vando_declare_service_py import _testing
from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.storage.record import PythonSchema


@dataclass
class Step:
    n: int
    note: str


STEP = PythonSchema(Step, "null", False)


async def filled(description, count):
    stream = await owned_stream(description, STEP, STEP)
    for i in range(count):
        await stream.push(Step(i, f"s{i}"), Step(i, f"o{i}"))
    return stream


@pytest.mark.parametrize("store", ["InMem", "FileSystem"])
def test_reads_on_an_idle_stream_finish_without_a_turn_of_the_loop(store, tmp_path):
    description = IN_MEM if store == "InMem" else file_system(tmp_path / "stream.sqlite3")

    async def test():
        stream = await filled(description, 3)
        loop = asyncio.get_running_loop()
        turns = []
        loop.call_soon(turns.append, 1)
        assert await stream.index() == 0
        assert await stream.len() == 3
        assert await stream.get(1) == Step(1, "o1")
        assert await stream.next() == Step(0, "o0")
        await stream.seek(3)
        assert await stream.next() is None
        assert await stream.get(7) is None
        # Nothing above waited, so the callback scheduled before them has not run yet.
        assert turns == []
        # The awaitables stay lazy and single-use.
        awaitable = stream.get(0)
        assert await awaitable == Step(0, "o0")
        with pytest.raises(RuntimeError, match="^already awaited$"):
            await awaitable
        await asyncio.sleep(0)
        assert turns == [1]

    # The loop's turn once per millisecond (see the fairness test) is put off for this one.
    window = _testing.inline_run_window(10_000_000)
    try:
        run(test)
    finally:
        _testing.inline_run_window(window)


def hold_write_lock(path):
    """A second connection that holds the database's exclusive lock until committed."""
    raw = sqlite3.connect(path, isolation_level=None)
    raw.execute("BEGIN EXCLUSIVE")
    return raw


def test_a_read_that_meets_a_lock_finishes_on_the_worker_once_the_lock_is_released(tmp_path):
    path = tmp_path / "stream.sqlite3"

    async def test():
        stream = await filled(file_system(path), 3)
        raw = hold_write_lock(path)
        try:
            ticks = 0

            async def ticker():
                nonlocal ticks
                while True:
                    await asyncio.sleep(0.005)
                    ticks += 1

            ticking = asyncio.create_task(ticker())
            read = asyncio.ensure_future(stream.get(2))
            await asyncio.sleep(0.2)
            # The read waits on the worker; the loop goes on meanwhile.
            assert not read.done()
            assert ticks > 5
            raw.execute("COMMIT")
            assert await asyncio.wait_for(read, 5) == Step(2, "o2")
            # len goes the same way, in its transaction.
            raw.execute("BEGIN EXCLUSIVE")
            length = asyncio.ensure_future(stream.len())
            await asyncio.sleep(0.1)
            assert not length.done()
            raw.execute("COMMIT")
            assert await asyncio.wait_for(length, 5) == 3
            ticking.cancel()
        finally:
            raw.close()
    run(test)


def test_a_cancelled_read_on_the_worker_leaves_the_stream_usable(tmp_path):
    path = tmp_path / "stream.sqlite3"

    async def test():
        stream = await filled(file_system(path), 2)
        raw = hold_write_lock(path)
        try:
            read = asyncio.ensure_future(stream.get(1))
            await asyncio.sleep(0.05)
            read.cancel()
            with pytest.raises(asyncio.CancelledError):
                await read
        finally:
            raw.execute("COMMIT")
            raw.close()
        assert await stream.get(1) == Step(1, "o1")
        assert await stream.next() == Step(0, "o0")
    run(test)


def test_reads_between_the_pushes_of_another_task_see_a_whole_stream(tmp_path):
    async def test():
        stream = await filled(file_system(tmp_path / "stream.sqlite3"), 1)

        async def writer():
            for i in range(1, 60):
                await stream.push(Step(i, f"s{i}"), Step(i, f"o{i}"))

        writing = asyncio.create_task(writer())
        seen = 0
        while not writing.done() or seen < 60:
            length = await stream.len()
            assert length >= seen
            seen = length
            assert await stream.get(length - 1) == Step(length - 1, f"o{length - 1}")
            # A push may have been stored since: then it is whole.
            extra = await stream.get(length)
            assert extra is None or extra == Step(length, f"o{length}")
            await asyncio.sleep(0)
        await writing
        assert await stream.len() == 60
    run(test)


@pytest.mark.parametrize("store", ["InMem", "FileSystem"])
def test_a_task_that_only_reads_inline_does_not_starve_the_loop(store, tmp_path):
    description = IN_MEM if store == "InMem" else file_system(tmp_path / "stream.sqlite3")

    async def test():
        stream = await filled(description, 5)
        gaps = []
        stop = False

        async def ticker():
            last = time.monotonic()
            while not stop:
                await asyncio.sleep(0.001)
                now = time.monotonic()
                gaps.append(now - last)
                last = now

        ticking = asyncio.create_task(ticker())
        await asyncio.sleep(0.01)
        gaps.clear()
        start = time.monotonic()
        reads = 0
        # Reads in a tight loop for well over the bound below: without the loop's turns the
        # ticker would wait for all of it.
        while time.monotonic() - start < 0.6:
            assert await stream.get(reads % 5) is not None
            reads += 1
        stop = True
        await ticking
        assert reads > 100
        assert len(gaps) > 10
        # About 1 ms of reads between turns; the margin is for a loaded machine.
        assert max(gaps) < 0.15
    run(test)


@pytest.mark.parametrize("store", ["InMem", "FileSystem"])
def test_async_for_reads_from_the_cursor_to_the_end(store, tmp_path):
    description = IN_MEM if store == "InMem" else file_system(tmp_path / "stream.sqlite3")

    async def test():
        stream = await owned_stream(description, STEP, STEP)
        assert [s async for s in stream] == []
        for i in range(300):
            await stream.push(Step(i, f"s{i}"), Step(i, f"o{i}"))
        assert [s.n async for s in stream] == list(range(300))
        # The cursor is at the end now; from a moved cursor, on from there.
        assert [s async for s in stream] == []
        await stream.seek(297)
        assert [s.note async for s in stream] == ["o297", "o298", "o299"]
        assert await stream.index() == 300
    run(test)


def test_async_for_raises_the_error_of_a_failing_element(tmp_path):
    path = tmp_path / "stream.sqlite3"

    async def test():
        stream = await owned_stream(file_system(path), STEP, STEP)
        for i in range(3):
            await stream.push(Step(i, f"s{i}"), Step(i, f"o{i}"))
        # The middle element's stored output is not the bytes its schema decodes.
        raw = sqlite3.connect(path)
        raw.execute("UPDATE data SET output = X'5B5D' WHERE id = 2")
        raw.commit()
        raw.close()
        seen = []
        with pytest.raises(VANDOPyError) as failure:
            async for s in stream:
                seen.append(s.n)
        assert seen == [0]
        # next fails the same way, and the cursor stays at the failing element.
        with pytest.raises(VANDOPyError) as again:
            await stream.next()
        assert again.value.message == failure.value.message
        assert await stream.index() == 1
    run(test)
