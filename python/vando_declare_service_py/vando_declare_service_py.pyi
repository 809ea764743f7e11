from . import error as error
from . import service as service
from . import storage as storage
from . import types as types
