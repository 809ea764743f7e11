from collections.abc import Awaitable
from typing import Any, Generic, TypeVar, final

from . import impls as impls
from . import record as record
from .impls.stream import OwnedStream, Stream
from .record import PythonSchema

_T = TypeVar("_T")
_S = TypeVar("_S")
_O = TypeVar("_O")

# The provider of one service's stream. Its methods return awaitables that do nothing until they
# are awaited; they resolve to None when the provider has no such stream.
@final
class StorageProvider:
    def try_provide_stream(self, schema: PythonSchema[_T]) -> Awaitable[Stream[_T] | None]: ...
    def try_provide_owned_stream(
        self, state_schema: PythonSchema[_S], output_schema: PythonSchema[_O]
    ) -> Awaitable[OwnedStream[_S, _O] | None]: ...

# Generic only for type checkers: at run time StorageType[O] is StorageType itself.
@final
class StorageType(Generic[_O]):
    @staticmethod
    def no_storage() -> StorageType[Any]: ...
    @staticmethod
    def stream(output_schema: PythonSchema[_O]) -> StorageType[_O]: ...
    def __class_getitem__(cls, _types: object) -> type[StorageType[Any]]: ...

# What a service declares as its own storage (declare_service's `storage`). For type checkers a
# service without storage has OwnedStorageType[None, None]: its body receives None as its stream
# and its state.
@final
class OwnedStorageType(Generic[_S, _O]):
    @staticmethod
    def no_storage() -> OwnedStorageType[None, None]: ...
    @staticmethod
    def stream(
        state_schema: PythonSchema[_S], output_schema: PythonSchema[_O]
    ) -> OwnedStorageType[_S, _O]: ...
    def __class_getitem__(cls, _types: object) -> type[OwnedStorageType[Any, Any]]: ...
