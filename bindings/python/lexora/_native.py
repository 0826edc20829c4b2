"""Finding and loading liblexora.so, and the ctypes prototypes of its C API.

Everything that touches ctypes lives here, so the rest of the package deals
in Python bytes and str only. Text results are declared as ``c_void_p`` and
copied out with ``ctypes.string_at`` at once: the library hands them out in
one shared buffer that its next text-returning call overwrites.
"""

from __future__ import annotations

import ctypes
import glob
import os
import threading
from typing import Dict, List, Optional, Union

from ._errors import Error

#: Environment variable naming the shared library to load, used when no
#: explicit path is given.
LIBRARY_ENV = "LEXORA_LIBRARY"

# Sonames tried through the dynamic loader's own search (LD_LIBRARY_PATH,
# the ld.so cache, the system directories): an installed library first.
_SYSTEM_NAMES = ("liblexora.so.0", "liblexora.so")

# The library keeps one state per process and is not thread-safe; every
# sequence of calls that belongs together (a call, the copy of its text,
# the read of its error message) runs under this lock.
lock = threading.RLock()

_cache: Dict[str, ctypes.CDLL] = {}
# What the default search found first. Kept, because once the library is
# loaded the dynamic loader resolves its soname to it from any path, so a
# second search would report a different name for the same library.
_found: Optional[ctypes.CDLL] = None

_c_char_p = ctypes.c_char_p
_c_int = ctypes.c_int
_c_void_p = ctypes.c_void_p

# name: (restype, argtypes)
_PROTOTYPES = {
    "lexora_init": (_c_int, [_c_char_p]),
    "lexora_cleanup": (None, []),
    "lexora_last_error": (_c_char_p, []),
    "lexora_index_create": (_c_int, [_c_char_p, _c_char_p]),
    "lexora_index_delete": (_c_int, [_c_char_p]),
    "lexora_indexes_list_json": (_c_void_p, []),
    "lexora_index_stats_json": (_c_void_p, [_c_char_p]),
    "lexora_documents_add": (_c_int, [_c_char_p, _c_char_p]),
    "lexora_document_get": (_c_void_p, [_c_char_p, _c_char_p]),
    "lexora_document_delete": (_c_int, [_c_char_p, _c_char_p]),
    "lexora_search": (_c_void_p, [_c_char_p, _c_char_p, _c_int, _c_int]),
}

PathLike = Union[str, "os.PathLike[str]"]


def _package_candidates() -> List[str]:
    """A library shipped inside the package directory."""
    here = os.path.dirname(os.path.abspath(__file__))
    return sorted(glob.glob(os.path.join(here, "liblexora.so*")))


def _source_tree_candidates() -> List[str]:
    """Libraries built in the source tree the package is used from in place.

    The package sits in bindings/python/lexora of the checkout, so the build
    directories are ../../../build/*. A sanitizer build cannot be loaded into
    a plain interpreter (its runtime must come first), so it is left out.
    Newest first, so that the library just built wins.
    """
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.normpath(os.path.join(here, os.pardir, os.pardir, os.pardir))
    if not os.path.isfile(os.path.join(root, "include", "lexora.h")):
        return []
    found = []
    for lib in glob.glob(os.path.join(root, "build", "*", "liblexora.so")):
        cache = os.path.join(os.path.dirname(lib), "CMakeCache.txt")
        try:
            with open(cache, encoding="utf-8", errors="replace") as f:
                if "LEXORA_SANITIZE:BOOL=ON" in f.read():
                    continue
        except OSError:
            pass
        found.append(lib)
    return sorted(found, key=os.path.getmtime, reverse=True)


def _open(target: str) -> ctypes.CDLL:
    lib = _cache.get(target)
    if lib is not None:
        return lib
    lib = ctypes.CDLL(target)
    for name, (restype, argtypes) in _PROTOTYPES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            raise Error(f"'{target}' is not a lexora library: it lacks {name}") from None
        fn.restype = restype
        fn.argtypes = argtypes
    _cache[target] = lib
    return lib


def load_library(path: Optional[PathLike] = None) -> ctypes.CDLL:
    """Load the lexora shared library and return its ctypes handle.

    Where it looks, in this order:

    1. ``path``, when given;
    2. the file named by the environment variable ``LEXORA_LIBRARY``;
    3. ``liblexora.so*`` next to this package;
    4. the dynamic loader's search path (an installed ``liblexora.so.0``);
    5. the build directories of the source tree, when the package is used
       in place from a checkout.

    An explicit path or the environment variable is used alone: when it
    cannot be loaded, :class:`lexora.Error` is raised rather than falling
    back to another library. Loading the same library again returns the
    same handle.
    """
    global _found
    with lock:
        explicit = os.fspath(path) if path is not None else os.environ.get(LIBRARY_ENV)
        if explicit:
            # A bare name goes to the dynamic loader's search; a path is
            # made absolute so that a later chdir does not change its meaning.
            target = os.path.abspath(explicit) if os.sep in explicit else explicit
            try:
                return _open(target)
            except OSError as e:
                raise Error(f"cannot load the lexora library '{explicit}': {e}") from None
        if _found is not None:
            return _found
        tried = []
        candidates = _package_candidates() + list(_SYSTEM_NAMES) + _source_tree_candidates()
        for target in candidates:
            try:
                _found = _open(target)
                return _found
            except OSError as e:
                tried.append(f"{target} ({e})")
        raise Error(
            "cannot find the lexora library; pass its path as Store(..., library=PATH) "
            f"or set {LIBRARY_ENV}. Tried: " + "; ".join(tried)
        )


def text(ptr: Optional[int]) -> Optional[bytes]:
    """Copy a text result out of the library's buffer; None for a null result."""
    if not ptr:
        return None
    return ctypes.string_at(ptr)


def last_error(lib: ctypes.CDLL) -> str:
    """The library's last error message as str.

    The message is cut at a fixed byte length, possibly inside a multi-byte
    character, hence the lenient decoding.
    """
    return (lib.lexora_last_error() or b"").decode("utf-8", errors="replace")
