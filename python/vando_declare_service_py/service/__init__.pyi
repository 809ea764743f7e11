from . import result as result
