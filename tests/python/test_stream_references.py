"""References held on the native side of the streams' awaitables, beyond the push + get round
trips of test_storage_classes.py: reads with next and index, seeks, failures raised from awaited
operations, and awaitables dropped without being awaited. A reference kept per call shows as a
reference count or a number of tracked objects that moves by thousands."""

import asyncio
import gc
import sys
from dataclasses import dataclass

import pytest

from vando_declare_service_py import _testing
from vando_declare_service_py.error import VANDOPyError
from vando_declare_service_py.storage.record import PythonSchema

ELEMENTS = 300  # readable ones; beyond the ints the interpreter caches, so an index is a new int
TRACKED_SLACK = 50
IN_MEM = '{"name":"InMem","data":null}'


@dataclass
class Item:
    x: int
    tags: dict[str, int]

    def __post_init__(self):
        if self.x < 0:
            raise ValueError("negative x")


@dataclass
class Note:
    text: str


NOTES = PythonSchema(Note, "null", True)
ITEMS = PythonSchema(Item, "null", False)
STATE = Note("state")


async def filled_stream():
    """An OwnedStream of Note states and Item outputs: ELEMENTS readable items, then one whose
    reading fails in Item.__post_init__."""
    stream = await _testing.storage_provider(IN_MEM).try_provide_owned_stream(NOTES, ITEMS)
    for i in range(ELEMENTS):
        await stream.push(STATE, Item(i, {"i": i}))
    refused = Item(0, {})
    refused.x = -1
    await stream.push(STATE, refused)
    return stream


async def failure(awaitable):
    """The exception that awaiting `awaitable` raises."""
    try:
        await awaitable
    except (VANDOPyError, ValueError) as error:
        return error
    raise AssertionError("the await did not fail")


async def next_in_turn(stream, i):
    if i % ELEMENTS == 0:
        await stream.seek(0)
    return await stream.next()


async def index_at_the_end(stream, i):
    if i == 0:
        await stream.seek(ELEMENTS)
    return await stream.index()


async def seek_beyond_the_end(stream, i):
    return await failure(stream.seek(ELEMENTS + 2))


async def push_that_does_not_fit(stream, i):
    return await failure(stream.push(STATE, STATE))  # a Note where an Item belongs


async def get_that_the_class_refuses(stream, i):
    return await failure(stream.get(ELEMENTS))


async def never_awaited(stream, i):
    # Each awaitable holds its converted arguments, the stream and, for reads, a schema.
    stream.push(STATE, Item(i, {}))
    stream.get(i % ELEMENTS)
    stream.next()
    stream.seek(0)
    stream.index()
    stream.len()


async def settle(stream):
    """A quiet point to count at: the pool thread that answers len() releases the references
    other pool threads left for the interpreter lock, and one more loop turn drops the handle
    that delivered the last outcome. Returns the stream's length."""
    length = await stream.len()
    await asyncio.sleep(0)
    gc.collect()
    return length


# (operation, what its outcome is, calls): one leaked reference per call moves a count by the
# number of calls, so a few thousand show it; the failed seek runs longer, as the failure most
# often awaited in a loop.
CASES = [
    (next_in_turn, Item, 5_000),
    (index_at_the_end, int, 5_000),
    (seek_beyond_the_end, VANDOPyError, 20_000),
    (push_that_does_not_fit, VANDOPyError, 5_000),
    (get_that_the_class_refuses, ValueError, 5_000),
    (never_awaited, type(None), 20_000),
]


@pytest.mark.parametrize("operation, outcome_type, calls",
                         [pytest.param(*case, id=case[0].__name__) for case in CASES])
def test_repeated_calls_keep_no_reference(operation, outcome_type, calls):
    async def test():
        stream = await filled_stream()
        kept = await stream.get(1)
        watched = (STATE, kept, Note, Item, NOTES, ITEMS)
        outcome = await operation(stream, 0)  # the first call, before counting, builds caches
        assert type(outcome) is outcome_type
        await settle(stream)
        before = [sys.getrefcount(obj) for obj in watched], len(gc.get_objects())
        for i in range(1, calls):
            outcome = await operation(stream, i)
        assert await settle(stream) == ELEMENTS + 1, "only awaited pushes that fit append"
        after = [sys.getrefcount(obj) for obj in watched], len(gc.get_objects())
        # The last outcome is referred to by this coroutine alone, like a new object.
        alone = object()
        held = sys.getrefcount(outcome) if outcome is not None else sys.getrefcount(alone)
        return before, after, held, sys.getrefcount(alone)

    (refs_before, tracked_before), (refs_after, tracked_after), held, alone = asyncio.run(test())
    assert refs_after == refs_before
    assert tracked_after - tracked_before <= TRACKED_SLACK
    assert held == alone
