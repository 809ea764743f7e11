from collections.abc import Awaitable
from typing import final

from . import result as result
from ..storage import StorageProvider
from ..types import FullyQualifiedName

# Through it a service asks which storage provider serves a service's stream; requests through
# one object are served one at a time.
@final
class PlatformContext:
    def get_storage_provider(self, service: FullyQualifiedName) -> Awaitable[StorageProvider]: ...
