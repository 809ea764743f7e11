"""A service that reads another service's stream: the runs of `acme-examples-counter`.

Other services' streams are read through the platform's HTTPS API, also in a local run; set
VANDO_PLATFORM_API_ADDRESS, VANDO_SESSION_ID_COOKIE_NAME and VANDO_SESSION_ID_COOKIE_VALUE
(and VANDO_PLATFORM_API_CA_FILE for a platform with its own CA), then

    VANDO_RUNTIME=RunLocal python reader.py
"""

from dataclasses import dataclass
from datetime import datetime

from vando_declare_service_py import declare_service
from vando_declare_service_py.service import PlatformContext
from vando_declare_service_py.service.result import ServiceCompletion
from vando_declare_service_py.storage import OwnedStorageType
from vando_declare_service_py.storage.record import PythonSchema
from vando_declare_service_py.types import (
    FullyQualifiedName,
    Periodicity,
    Privacy,
    ServiceConfiguration,
)


@dataclass
class Run:
    """One run of the service."""

    number: int
    at: datetime


async def main(
    config: ServiceConfiguration, stream: None, state: None, context: PlatformContext
) -> ServiceCompletion:
    provider = await context.get_storage_provider(
        FullyQualifiedName("acme", "examples", "counter")
    )
    schema: PythonSchema[Run] = PythonSchema(Run, "null", False)
    runs = await provider.try_provide_stream(schema)
    if runs is None:
        print("the counter has no stream")
        return ServiceCompletion.FinishedForNow
    print(f"the counter ran {await runs.len()} time(s)")
    while (run := await runs.next()) is not None:
        print(f"  run {run.number} at {run.at.isoformat()}")
    return ServiceCompletion.Finished


declare_service(
    "acme",
    "examples",
    "reader",
    OwnedStorageType.no_storage(),
    main,
    Privacy.Project,
    Periodicity.continuous(),
    "8081",
)
