"""The first version of examples/evolving.py, as it ran before its classes gained fields.

Run it, then run evolving.py in the same folder: the later version reads what this one stored.

    VANDO_RUNTIME=RunLocal python evolving_v1.py   # its stream is ./stream.sqlite3
"""

from dataclasses import dataclass

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.impls.stream import OwnedStream
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Periodicity, Privacy, ServiceConfiguration


@dataclass
class Tally:
    """How many notes the service has written."""

    notes: int = 0


@dataclass
class Note:
    """One note."""

    number: int
    text: str


async def main(
    config: ServiceConfiguration,
    stream: OwnedStream[Tally, Note],
    state: Tally | None,
    context: PlatformContext,
) -> ServiceCompletion:
    tally = state if state is not None else Tally()
    tally.notes += 1
    await stream.push(tally, Note(number=tally.notes, text="written by the first version"))
    print(f"note {tally.notes} written")
    return ServiceCompletion.Finished


declare_service(
    "acme",
    "examples",
    "evolving",
    OwnedStorageType.stream(PythonSchema(Tally, "null", False), PythonSchema(Note, "null", False)),
    main,
    Privacy.Project,
    Periodicity.continuous(),
    "8084",
)
