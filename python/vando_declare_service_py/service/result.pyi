from typing import ClassVar, final

@final
class ServiceCompletion:
    """The ways a VANDO service process can terminate successfully."""

    Finished: ClassVar[ServiceCompletion]
    FinishedForNow: ClassVar[ServiceCompletion]

    def exit_code(self) -> int:
        """Gets the numerical exit-code which corresponds to the way the service completed."""

    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]
