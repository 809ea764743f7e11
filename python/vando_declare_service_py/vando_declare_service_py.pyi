from . import error as error
from . import service as service
from . import storage as storage
from . import types as types

from collections.abc import Awaitable, Callable
from typing import NoReturn, TypeVar, overload

from .service import PlatformContext
from .service.result import ServiceCompletion
from .storage import OwnedStorageType
from .storage.impls.stream import OwnedStream
from .types import ClientName, Periodicity, PortNumber, Privacy, ProjectName, ServiceConfiguration, ServiceName

_S = TypeVar("_S")
_O = TypeVar("_O")

# The body is called with (configuration, stream, latest state, platform context) and must be an
# `async def` that returns a ServiceCompletion. Without storage the stream and the state are
# None; with a stream of state S and output O they are an OwnedStream[S, O] and an S, or None
# before the first element.
@overload
def declare_service(
    client: ClientName | str,
    project: ProjectName | str,
    service: ServiceName | str,
    storage: OwnedStorageType[_S, _O],
    body: Callable[
        [ServiceConfiguration, OwnedStream[_S, _O], _S | None, PlatformContext],
        Awaitable[ServiceCompletion],
    ],
    privacy: Privacy,
    periodicity: Periodicity,
    listen: PortNumber | str,
) -> NoReturn:
    """Main entry point for a Python service."""

@overload
def declare_service(
    client: ClientName | str,
    project: ProjectName | str,
    service: ServiceName | str,
    storage: OwnedStorageType[None, None],
    body: Callable[[ServiceConfiguration, None, None, PlatformContext], Awaitable[ServiceCompletion]],
    privacy: Privacy,
    periodicity: Periodicity,
    listen: PortNumber | str,
) -> NoReturn:
    """Main entry point for a Python service."""
