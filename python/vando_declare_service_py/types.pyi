from typing import ClassVar, final

@final
class Name:
    """A name for a client, project or service. Must be between 1 and [MAX_LENGTH](Name::MAX_LENGTH)
    characters, consisting of a-z, 0-9."""

    MAX_LENGTH: ClassVar[int]

    def __new__(cls, string: str) -> Name: ...
    @staticmethod
    def validate_string(string: str) -> None:
        """Checks if `string` is a valid [name](Name)."""

@final
class ClientName:
    def __new__(cls, string: str) -> ClientName: ...

@final
class ProjectName:
    def __new__(cls, string: str) -> ProjectName: ...

@final
class ServiceName:
    def __new__(cls, string: str) -> ServiceName: ...

@final
class FullyQualifiedName:
    """The fully-qualified name of a service, `client-project-service`."""

    def __new__(
        cls, client: ClientName | str, project: ProjectName | str, service: ServiceName | str
    ) -> FullyQualifiedName: ...
    @property
    def client(self) -> ClientName: ...
    @client.setter
    def client(self, value: ClientName | str) -> None: ...
    @property
    def project(self) -> ProjectName: ...
    @project.setter
    def project(self, value: ProjectName | str) -> None: ...
    @property
    def service(self) -> ServiceName: ...
    @service.setter
    def service(self, value: ServiceName | str) -> None: ...

@final
class PortNumber:
    """The port number a service should listen on."""

    def __new__(cls, value: int) -> PortNumber: ...
    @staticmethod
    def none() -> PortNumber: ...
    @staticmethod
    def from_string(string: str) -> PortNumber: ...

@final
class Periodicity:
    """How often a service should be scheduled for execution. GPU use requires that the service
    be periodic."""

    @staticmethod
    def continuous() -> Periodicity:
        """The service should run continuously."""

    @staticmethod
    def periodic_with_gpu(rules: str) -> Periodicity:
        """The service requires GPU hardware support, so should run periodically."""

    @staticmethod
    def periodic_without_gpu(rules: str) -> Periodicity:
        """The service should run periodically, but does not require GPU hardware support."""

@final
class Privacy:
    """How visible the service's dataset should be to external requesters."""

    Public: ClassVar[Privacy]
    Client: ClassVar[Privacy]
    Project: ClassVar[Privacy]

    @staticmethod
    def from_string(string: str) -> Privacy: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Storage:
    """The type of dataset the service will produce."""

    NoStorage: ClassVar[Storage]
    Stream: ClassVar[Storage]

    @staticmethod
    def from_string(string: str) -> Storage: ...
    def __int__(self) -> int: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class ServiceConfiguration:
    """How a service is configured to run on the VANDO Platform."""

    def __new__(
        cls,
        client: ClientName | str,
        project: ProjectName | str,
        service: ServiceName | str,
        storage: Storage | str,
        privacy: Privacy | str,
        periodicity: Periodicity,
        listen: PortNumber | str,
    ) -> ServiceConfiguration: ...
    @property
    def fully_qualified_name(self) -> FullyQualifiedName:
        """Gets the [fully-qualified name](FullyQualifiedName) of the service."""

    @property
    def client(self) -> ClientName: ...
    @client.setter
    def client(self, value: ClientName | str) -> None: ...
    @property
    def project(self) -> ProjectName: ...
    @project.setter
    def project(self, value: ProjectName | str) -> None: ...
    @property
    def service(self) -> ServiceName: ...
    @service.setter
    def service(self, value: ServiceName | str) -> None: ...
    @property
    def storage(self) -> Storage: ...
    @storage.setter
    def storage(self, value: Storage | str) -> None: ...
    @property
    def privacy(self) -> Privacy: ...
    @privacy.setter
    def privacy(self, value: Privacy | str) -> None: ...
    @property
    def periodicity(self) -> Periodicity: ...
    @periodicity.setter
    def periodicity(self, value: Periodicity) -> None: ...
    @property
    def listen(self) -> PortNumber: ...
    @listen.setter
    def listen(self, value: PortNumber | str) -> None: ...
