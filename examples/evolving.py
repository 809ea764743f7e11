"""A service whose classes gained fields after it had stored elements.

evolving_v1.py is how this service looked before: its `Tally` had only `notes`, its `Note` only
`number` and `text`. This version added a field to each, and every new field has a default. Each
stored value carries the schema that wrote it, so the elements stored by the first version
still read: a field they lack takes its default. So the first run of this version receives the
old state with `words` = 0, and the old notes read back with `tags` = [].

A new field without a default cannot be read from old elements: the run would fail, before the
body is called, with "... the writer's record 'Tally' has no field 'words' and the reader's
field has no default". Removing a field is always fine: old values' extra fields are skipped.

    VANDO_RUNTIME=RunLocal python evolving_v1.py   # once or more, then
    VANDO_RUNTIME=RunLocal python evolving.py      # on the same ./stream.sqlite3
"""

from dataclasses import dataclass, field

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.impls.stream import OwnedStream
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Periodicity, Privacy, ServiceConfiguration


@dataclass
class Tally:
    """How many notes the service has written, and how many words they hold."""

    notes: int = 0
    words: int = 0  # new: the first version did not count words


@dataclass
class Note:
    """One note."""

    number: int
    text: str
    tags: list[str] = field(default_factory=list)  # new: the first version had no tags


async def main(
    config: ServiceConfiguration,
    stream: OwnedStream[Tally, Note],
    state: Tally | None,
    context: PlatformContext,
) -> ServiceCompletion:
    tally = state if state is not None else Tally()
    print(f"state received: {tally}")
    note = Note(number=tally.notes + 1, text="written by the second version", tags=["v2"])
    tally.notes += 1
    tally.words += len(note.text.split())
    await stream.push(tally, note)
    # Every note the stream holds, the first version's ones included, as this version's Note.
    async for stored in stream:
        print(f"note {stored.number}: {stored.text!r}, tags {stored.tags}")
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
