from typing import Any, Generic, Literal, TypeAlias, TypeVar, final, overload

_T = TypeVar("_T")

# The compression of each stored value: none, or raw DEFLATE (Avro's "deflate" codec).
_Codec: TypeAlias = Literal["null", "deflate"]

# Generic only for type checkers: at run time PythonSchema[T] is PythonSchema itself. The type
# argument is the class of the values the schema describes: PythonSchema(Point, ...) is a
# PythonSchema[Point]; for an annotation that is not a class (list[float], dict[str, int], None)
# it is inferred where it can be, else Any (write `s: PythonSchema[list[float]] = ...`).
@final
class PythonSchema(Generic[_T]):
    @overload
    def __new__(cls, schema: type[_T], codec: _Codec, fingerprint: bool) -> PythonSchema[_T]: ...
    @overload
    def __new__(cls, schema: None, codec: _Codec, fingerprint: bool) -> PythonSchema[None]: ...
    @overload
    def __new__(cls, schema: object, codec: _Codec, fingerprint: bool) -> PythonSchema[Any]: ...
    def __class_getitem__(cls, _types: object, /) -> type[PythonSchema[Any]]: ...
