from . import error as error
from . import service as service
from . import storage as storage
from . import types as types

from collections.abc import Awaitable, Callable
from typing import Any, NoReturn

from .service import PlatformContext
from .service.result import ServiceCompletion
from .storage import OwnedStorageType
from .types import ClientName, Periodicity, PortNumber, Privacy, ProjectName, ServiceConfiguration, ServiceName

def declare_service(
    client: ClientName | str,
    project: ProjectName | str,
    service: ServiceName | str,
    storage: OwnedStorageType[Any, Any],
    body: Callable[[ServiceConfiguration, Any, Any, PlatformContext], Awaitable[ServiceCompletion]],
    privacy: Privacy,
    periodicity: Periodicity,
    listen: PortNumber | str,
) -> NoReturn:
    """Main entry point for a Python service."""
