"""The Python face of the library: Store, Index and SearchResult.

The library holds one state per process: one open storage directory, one
last-error message and one buffer for text results. This module mirrors
that: at most one Store is open at a time, every call runs under the
native lock, and every text result is copied and decoded before the lock is
released, so no Python object refers to library memory.
"""

from __future__ import annotations

import json
import os
import sys
from dataclasses import dataclass
from typing import Any, Dict, Iterable, List, Mapping, Optional, Union

from . import _native
from ._errors import Error, from_message

Document = Dict[str, Any]
DocId = Union[str, int, float]

_INT_MIN = -(2**31)
_INT_MAX = 2**31 - 1

# The storage directory of the open Store, or None. The library itself
# refuses a second initialisation; checking here first gives a message
# that names the store which is in the way.
_open_path: Optional[str] = None


def _encode(value: str, what: str) -> bytes:
    """A str argument as the NUL-terminated UTF-8 text the library takes."""
    if not isinstance(value, str):
        raise TypeError(f"{what} must be str, not {type(value).__name__}")
    try:
        data = value.encode("utf-8")
    except UnicodeEncodeError as e:
        raise Error(f"{what} is not valid UTF-8 text: {e}") from None
    if b"\0" in data:
        # The library would see the text cut at the NUL.
        raise Error(f"{what} contains a NUL character")
    return data


def _nesting_depth(data: bytes) -> int:
    """The deepest nesting of arrays and objects in a JSON text, counted
    without recursion (strings skipped)."""
    depth = deepest = 0
    in_string = escaped = False
    for byte in data:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:  # backslash
                escaped = True
            elif byte == 0x22:  # quotation mark
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in (0x5B, 0x7B):  # [ {
            depth += 1
            deepest = max(deepest, depth)
        elif byte in (0x5D, 0x7D):  # ] }
            depth -= 1
    return deepest


def _decode(data: bytes, wrapping: int = 0) -> Any:
    """A JSON text of the library as Python objects.

    Python's decoder recurses once per level of nesting and gives up at the
    interpreter's recursion limit, while the library keeps documents of any
    depth its reader accepts; such a document is reported as an Error with
    its depth. ``wrapping`` is how many levels the result puts around a
    document (2 for a search hit: the result object and its hits array).
    """
    try:
        return json.loads(data.decode("utf-8"))
    except RecursionError:
        depth = max(_nesting_depth(data) - wrapping, 1)
        raise Error(
            f"a document nested {depth} levels deep is too deep to decode in Python "
            f"(the interpreter's recursion limit is {sys.getrecursionlimit()}); "
            "read it with another JSON decoder or flatten it"
        ) from None
    except (UnicodeDecodeError, ValueError) as e:
        raise Error(f"unreadable result from the library: {e}") from None


def _doc_id_text(doc_id: DocId) -> str:
    """The id under which the library stores a document with this key value.

    The library turns a numeric key into its "%.0f" text (ties round to
    even, so 1.5 and 2.5 are both "2"), cut at 255 characters; integers go
    through a double as well, so large ones lose their low digits there too.
    """
    if isinstance(doc_id, str):
        return doc_id
    if isinstance(doc_id, bool) or not isinstance(doc_id, (int, float)):
        raise TypeError(f"document id must be str, int or float, not {type(doc_id).__name__}")
    try:
        return ("%.0f" % doc_id)[:255]
    except OverflowError:
        raise Error(f"document id {doc_id} is too large for a number id") from None


def _c_int(value: int, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be int, not {type(value).__name__}")
    return min(max(value, _INT_MIN), _INT_MAX)


@dataclass(frozen=True)
class SearchResult:
    """One page of a ranked search.

    ``hits`` holds the documents of the requested window, best first;
    ``total_hits`` counts every matching document. ``limit`` and ``offset``
    echo the request as the library applied it (0 for "no limit").
    """

    hits: List[Document]
    total_hits: int
    processing_time_ms: float
    query: str
    limit: int
    offset: int


class Index:
    """One index of an open :class:`Store`; get it from the store."""

    def __init__(self, store: Store, name: str, primary_key: str) -> None:
        self._store = store
        self._name = name
        self._name_c = _encode(name, "index name")
        self._primary_key = primary_key

    @property
    def name(self) -> str:
        return self._name

    @property
    def primary_key(self) -> str:
        """The document member that holds a document's id."""
        return self._primary_key

    def __repr__(self) -> str:
        return f"Index({self._name!r}, primary_key={self._primary_key!r})"

    def add(self, documents: Union[Mapping[str, Any], Iterable[Mapping[str, Any]]]) -> int:
        """Add or replace documents; return how many the call held.

        ``documents`` is one dict or an iterable of dicts, each holding the
        primary key as a str or a number. All or nothing: when one document
        is refused, none is added. A document whose id is already present
        replaces it.
        """
        if isinstance(documents, Mapping):
            payload: Any = dict(documents)
        elif isinstance(documents, (str, bytes, bytearray)):
            raise TypeError("documents must be a dict or an iterable of dicts, not a string")
        else:
            payload = [dict(d) if isinstance(d, Mapping) else d for d in documents]
        try:
            text = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
        except RecursionError:
            raise Error(
                "documents nested too deeply to encode in Python (the interpreter's "
                f"recursion limit is {sys.getrecursionlimit()})"
            ) from None
        data = _encode(text, "documents")
        with _native.lock:
            lib = self._store._library()
            count = lib.lexora_documents_add(self._name_c, data)
            if count < 0:
                raise from_message(_native.last_error(lib))
            return int(count)

    def get(self, doc_id: DocId) -> Document:
        """The document with this id, as added.

        Numbers are accepted as ids the way the library forms them from a
        numeric primary key: ``get(7)`` finds ``{"id": 7}``. Raises
        :class:`NotFoundError` (a ``KeyError``) for an unknown or deleted id.
        """
        id_c = _encode(_doc_id_text(doc_id), "document id")
        with _native.lock:
            lib = self._store._library()
            data = _native.text(lib.lexora_document_get(self._name_c, id_c))
            if data is None:
                raise from_message(_native.last_error(lib))
        return _decode(data)

    def delete(self, doc_id: DocId) -> None:
        """Delete one document. Deleting it again is not an error; an id
        that was never added raises :class:`NotFoundError`."""
        id_c = _encode(_doc_id_text(doc_id), "document id")
        with _native.lock:
            lib = self._store._library()
            if lib.lexora_document_delete(self._name_c, id_c) < 0:
                raise from_message(_native.last_error(lib))

    def search(self, query: str, limit: Optional[int] = 20, offset: int = 0) -> SearchResult:
        """Ranked keyword search (BM25, title matches count double).

        Query words that are no term of the index also match terms that
        begin with them or are a small number of edits away. ``limit`` of 0
        or None returns every hit; ``offset`` skips that many ranked hits.
        """
        query_c = _encode(query, "query")
        limit_c = _c_int(0 if limit is None else limit, "limit")
        offset_c = _c_int(offset, "offset")
        with _native.lock:
            lib = self._store._library()
            data = _native.text(lib.lexora_search(self._name_c, query_c, limit_c, offset_c))
            if data == b"null":
                raise from_message(_native.last_error(lib))
        result = _decode(data or b"null", wrapping=2)
        return SearchResult(
            hits=result["hits"],
            total_hits=result["totalHits"],
            processing_time_ms=result["processingTimeMs"],
            query=result["query"],
            limit=result["limit"],
            offset=result["offset"],
        )

    def stats(self) -> Dict[str, Any]:
        """Counts of the index: document_count, term_count, total_tokens,
        avg_doc_len, and its name, primary_key and BM25 parameters."""
        with _native.lock:
            lib = self._store._library()
            data = _native.text(lib.lexora_index_stats_json(self._name_c))
            if data == b"null":
                raise from_message(_native.last_error(lib))
        return _decode(data or b"null")


class Store:
    """A storage directory opened with the library; a context manager.

    ``path`` is created when missing; the indexes stored in it are loaded.
    The library keeps one state per process, so only one Store may be open
    at a time: opening another raises :class:`Error` until this one is
    closed. ``library`` names the shared library to load (see
    :func:`lexora.load_library` for where it is looked for otherwise).
    """

    def __init__(self, path: Union[str, bytes, "os.PathLike[str]"],
                 *, library: Optional[Union[str, "os.PathLike[str]"]] = None) -> None:
        global _open_path
        self._lib = None
        raw = os.fsencode(path)
        if b"\0" in raw:
            raise Error("storage path contains a NUL character")
        # Absolute, so that a later chdir of the process does not move the
        # store under the library's feet; an empty path is left for the
        # library to refuse.
        raw = os.path.abspath(raw) if raw else raw
        self.path: str = os.fsdecode(raw)
        lib = _native.load_library(library)
        with _native.lock:
            if _open_path is not None:
                raise Error(
                    f"a lexora store is already open in this process ({_open_path!r}); "
                    "close it first: the library keeps one state per process"
                )
            if lib.lexora_init(raw) < 0:
                raise from_message(_native.last_error(lib))
            _open_path = self.path
            self._lib = lib

    def _library(self) -> Any:
        if self._lib is None:
            raise Error(f"the store {self.path!r} is closed")
        return self._lib

    @property
    def closed(self) -> bool:
        return self._lib is None

    def close(self) -> None:
        """Release every index (the files stay as the last change left
        them). Closing a closed store does nothing."""
        global _open_path
        with _native.lock:
            if self._lib is None:
                return
            self._lib.lexora_cleanup()
            self._lib = None
            _open_path = None

    def __enter__(self) -> Store:
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()

    def __del__(self) -> None:
        # A store dropped without close() must not keep the process's one
        # library state taken.
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<lexora.Store {self.path!r} ({state})>"

    def indexes(self) -> List[Index]:
        """Every open index, in the library's registry order."""
        with _native.lock:
            lib = self._library()
            data = _native.text(lib.lexora_indexes_list_json())
        return [Index(self, e["name"], e["primary_key"]) for e in _decode(data or b"[]")]

    def create_index(self, name: str, primary_key: Optional[str] = "id",
                     *, exist_ok: bool = False) -> Index:
        """Create an index whose documents carry their id in ``primary_key``.

        An existing name raises :class:`Error`, unless ``exist_ok`` is true:
        then the existing index is returned, provided its primary key is
        the one asked for.
        """
        name_c = _encode(name, "index name")
        key_c = None if primary_key is None else _encode(primary_key, "primary key")
        with _native.lock:
            lib = self._library()
            if lib.lexora_index_create(name_c, key_c) == 0:
                return Index(self, name, "id" if primary_key is None else primary_key)
            message = _native.last_error(lib)
            if not (exist_ok and message == f"index '{name}' already exists"):
                raise from_message(message)
            index = self.index(name)
        wanted = "id" if primary_key is None else primary_key
        if index.primary_key != wanted:
            raise Error(f"index '{name}' already exists with primary key '{index.primary_key}'")
        return index

    def index(self, name: str) -> Index:
        """The open index of this name; :class:`NotFoundError` if none."""
        name_c = _encode(name, "index name")
        with _native.lock:
            lib = self._library()
            data = _native.text(lib.lexora_index_stats_json(name_c))
            if data == b"null":
                raise from_message(_native.last_error(lib))
        return Index(self, name, _decode(data or b"null")["primary_key"])

    def drop_index(self, name: str) -> None:
        """Delete an index with its files; :class:`NotFoundError` if none."""
        name_c = _encode(name, "index name")
        with _native.lock:
            lib = self._library()
            if lib.lexora_index_delete(name_c) < 0:
                raise from_message(_native.last_error(lib))
