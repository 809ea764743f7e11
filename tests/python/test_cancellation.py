"""Cancelling: a Python task awaiting a platform read that the server never answers is cancelled;
the native transfer is aborted at once and leaves no thread behind (requests share the process's
one network thread); a read that is never awaited makes no request at all."""

import asyncio
import json
import os
import time

import pytest

from vando_declare_service_py import _testing
from vando_declare_service_py.storage.record import PythonSchema


def native_threads() -> int:
    return len(os.listdir("/proc/self/task"))


def description(service: str) -> str:
    return json.dumps({"name": "PlatformAPIStorageProvider", "data": {"service": {
        "client": "acme", "project": "weather", "service": service}}})


@pytest.fixture
def hanging_platform(fake_platform, monkeypatch):
    platform = fake_platform({"user": "u", "providers": {},
                              "streams": {"acme/weather/hang": {"len": {"hang": True}},
                                          "acme/weather/empty": {"elements": []}}})
    for name, value in platform.env().items():
        monkeypatch.setenv(name, value)
    return platform


def test_cancelling_an_unanswered_read_aborts_it_promptly(hanging_platform) -> None:
    async def main() -> tuple[float, int, int]:
        schema = PythonSchema(int, "null", False)
        # One answered read first: the network thread is started by the process's first request.
        empty = await _testing.storage_provider(description("empty")).try_provide_stream(schema)
        assert await empty.len() == 0
        provider = _testing.storage_provider(description("hang"))
        stream = await provider.try_provide_stream(schema)
        before = native_threads()  # the bridge's threads and the network thread exist by now
        task = asyncio.ensure_future(stream.len())
        while len(hanging_platform.requests()) < 2:
            await asyncio.sleep(0.01)
        started = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        took = time.monotonic() - started
        # No thread was started for the request, and none is left.
        deadline = time.monotonic() + 2
        while native_threads() > before and time.monotonic() < deadline:
            await asyncio.sleep(0.01)
        return took, before, native_threads()

    took, before, after = asyncio.run(main())
    assert took < 0.5
    assert after <= before


def test_a_read_never_awaited_makes_no_request(hanging_platform) -> None:
    async def main() -> None:
        provider = _testing.storage_provider(description("hang"))
        stream = await provider.try_provide_stream(PythonSchema(int, "null", False))
        stream.len()  # never awaited
        await asyncio.sleep(0.2)

    asyncio.run(main())
    assert hanging_platform.requests() == []
