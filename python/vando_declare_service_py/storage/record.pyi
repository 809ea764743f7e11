from typing import Any, Generic, TypeVar, final

_T = TypeVar("_T")

# Generic only for type checkers: at run time PythonSchema[T] is PythonSchema itself.
@final
class PythonSchema(Generic[_T]):
    def __new__(cls, schema: Any, codec: str, fingerprint: bool) -> PythonSchema[_T]: ...
    def __class_getitem__(cls, _types: object, /) -> type[PythonSchema[Any]]: ...
