"""A service that counts its runs.

Its state is a dataclass carried from one run to the next; each run appends one element to its
stream: the new state and an output saying when the run happened.

    VANDO_RUNTIME=RunLocal python counter.py     # run it; its stream is ./stream.sqlite3
    VANDO_RUNTIME=PrintConfig python counter.py  # print the declaration only (a dry run)
"""

from dataclasses import dataclass
from datetime import datetime, timezone

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.impls.stream import OwnedStream
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Periodicity, Privacy, ServiceConfiguration


@dataclass
class Count:
    """How many times the service has run."""

    runs: int = 0


@dataclass
class Run:
    """One run of the service."""

    number: int
    at: datetime


async def main(
    config: ServiceConfiguration,
    stream: OwnedStream[Count, Run],
    state: Count | None,
    context: PlatformContext,
) -> ServiceCompletion:
    count = state if state is not None else Count()
    count.runs += 1
    await stream.push(count, Run(number=count.runs, at=datetime.now(timezone.utc)))
    print(f"run {count.runs}: the stream now holds {await stream.len()} element(s)")
    return ServiceCompletion.Finished


declare_service(
    "acme",
    "examples",
    "counter",
    OwnedStorageType.stream(
        PythonSchema(Count, "null", False), PythonSchema(Run, "null", False)
    ),
    main,
    Privacy.Project,
    Periodicity.continuous(),
    "8080",
)
