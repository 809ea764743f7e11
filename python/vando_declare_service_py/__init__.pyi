from . import error as error
from . import service as service
from . import storage as storage
from . import types as types
from . import vando_declare_service_py as vando_declare_service_py
from .vando_declare_service_py import declare_service as declare_service

__all__ = ["declare_service", "error", "service", "storage", "types", "vando_declare_service_py"]
