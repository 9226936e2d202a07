"""Fast astrodynamics and trajectory-design toolkit.

Everything public lives in the native module `orvik_native._orvik_native` and
is re-exported here.
"""

from . import _orvik_native
from ._orvik_native import *  # noqa: F401,F403

__all__ = list(_orvik_native.__all__)
