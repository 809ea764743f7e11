from . import impls as impls
from . import record as record
