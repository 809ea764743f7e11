"""Declare and run services on the VANDO Platform from Python.

The implementation is the native extension module ``vando_declare_service_py`` of this
package; its submodules (``error``, ``service``, ``storage``, ``types``) are re-exported here and
registered in ``sys.modules`` under this package's name.
"""

from . import vando_declare_service_py
from .vando_declare_service_py import *  # noqa: F401,F403
from .vando_declare_service_py import declare_service, error, service, storage, types

__doc__ = vando_declare_service_py.__doc__
__all__ = ["declare_service", "error", "service", "storage", "types", "vando_declare_service_py"]
