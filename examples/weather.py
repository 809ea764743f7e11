"""A weather station: each run stores one reading, compressed and fingerprinted.

The output is a dataclass with several kinds of field. Its schema asks for two storage options:

    codec "deflate"     each stored value is compressed (raw DEFLATE, Avro's "deflate" codec);
                        worth it for large values, while a small one may even grow a little
    fingerprint True    each stored value starts with the 10-byte Avro single-object header:
                        C3 01 and the CRC-64-AVRO fingerprint of the schema that wrote it, which
                        a reader checks before it decodes the value

The state keeps the number of readings taken so far.

    VANDO_RUNTIME=RunLocal python weather.py     # run it; its stream is ./stream.sqlite3
    VANDO_RUNTIME=PrintConfig python weather.py  # print the declaration only (a dry run)
"""

from dataclasses import dataclass, field
from datetime import datetime, timezone

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.impls.stream import OwnedStream
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import Periodicity, Privacy, ServiceConfiguration

STATION = "harbour"


@dataclass
class Station:
    """What the station remembers between runs."""

    readings: int = 0


# The field kinds a schema can hold: bool, int, float, str, bytes, timezone-aware datetime,
# list[T], dict[str, T] and other dataclasses. `T | None` (Optional) is not one of them: leave a
# value out with an empty list or dict, as `gusts` does.
@dataclass
class Reading:
    """One reading of the station's instruments."""

    station: str
    number: int
    at: datetime  # must carry a time zone; stored in UTC, to the millisecond
    celsius: float
    sunny: bool
    winds: list[float]  # wind speeds over the last minutes, in m/s
    gusts: dict[str, float] = field(default_factory=dict)  # direction to speed; may be empty


def measure(number: int) -> Reading:
    """A stand-in for the instruments: a reading that depends only on its number."""
    winds = [3.5 + number, 4.0 + number, 2.5]
    return Reading(
        station=STATION,
        number=number,
        at=datetime.now(timezone.utc),
        celsius=12.5 + number / 2,
        sunny=number % 2 == 0,
        winds=winds,
        gusts={"NW": max(winds) + 3} if number % 2 else {},
    )


async def main(
    config: ServiceConfiguration,
    stream: OwnedStream[Station, Reading],
    state: Station | None,
    context: PlatformContext,
) -> ServiceCompletion:
    station = state if state is not None else Station()
    station.readings += 1
    await stream.push(station, measure(station.readings))
    # Read it back: the value comes out of the stream decompressed, its header checked.
    stored = await stream.get(await stream.len() - 1)
    assert stored is not None
    print(
        f"reading {stored.number} at {stored.station}: {stored.celsius} C, "
        f"{'sunny' if stored.sunny else 'cloudy'}, winds {stored.winds}, gusts {stored.gusts}"
    )
    return ServiceCompletion.Finished


declare_service(
    "acme",
    "examples",
    "weather",
    OwnedStorageType.stream(
        PythonSchema(Station, "null", False),  # the state: small, stored as it is
        PythonSchema(Reading, "deflate", True),  # the outputs: compressed and fingerprinted
    ),
    main,
    Privacy.Public,
    Periodicity.continuous(),
    "8083",
)
