"""lexora: an embedded full-text search engine, from Python.

A thin ctypes layer over the library's C interface; no compiler is needed to
install it, only the shared library liblexora.so::

    with lexora.Store("lexora-data") as store:
        books = store.create_index("books", exist_ok=True)
        books.add({"id": 1, "title": "The Hobbit"})
        print(books.search("hobit").hits)

The library is looked for as :func:`load_library` describes; point the
package at a particular build with ``Store(path, library=...)`` or the
environment variable ``LEXORA_LIBRARY``.
"""

from ._errors import Error, NotFoundError
from ._native import LIBRARY_ENV, load_library
from ._store import Document, DocId, Index, SearchResult, Store

__version__ = "0.1.0"

__all__ = [
    "Document",
    "DocId",
    "Error",
    "Index",
    "LIBRARY_ENV",
    "NotFoundError",
    "SearchResult",
    "Store",
    "load_library",
]
