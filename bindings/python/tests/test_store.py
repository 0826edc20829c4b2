"""The store and index interface: round trips, ids, errors, unicode, and the
one-store-per-process rule."""

import pytest

import lexora


def test_round_trip_survives_reopen(tmp_path):
    path = tmp_path / "store"
    hobbit = {"id": "a", "title": "The Hobbit", "year": 1937, "tags": ["fantasy"], "x": None}
    with lexora.Store(path) as store:
        books = store.create_index("books")
        store.create_index("parts", primary_key="sku").add({"sku": "p1", "name": "bolt"})
        assert books.add(hobbit) == 1
        assert books.add([{"id": "b", "title": "Dune"}, {"id": "c", "title": "Emma"}]) == 2
        assert books.add([]) == 0
        assert books.get("a") == hobbit
        books.delete("b")
        books.delete("b")  # deleting a deleted document is not an error
        assert books.stats()["document_count"] == 2

    with lexora.Store(path) as store:
        assert [(i.name, i.primary_key) for i in store.indexes()] == [("books", "id"), ("parts", "sku")]
        books = store.index("books")
        assert books.get("a") == hobbit
        assert store.index("parts").get("p1") == {"sku": "p1", "name": "bolt"}
        # deleted documents are not stored: after a restart they are unknown
        with pytest.raises(lexora.NotFoundError, match="^document 'b' not found$"):
            books.get("b")
        store.drop_index("books")
        assert [i.name for i in store.indexes()] == ["parts"]
        with pytest.raises(lexora.NotFoundError):
            store.index("books")


def test_results_do_not_change_with_later_calls(books):
    # The library reuses one buffer for every text result; what a call
    # returned must be a copy that the next call leaves alone.
    books.add([{"id": "a", "title": "red apple"}, {"id": "b", "title": "green pear"}])
    a, first = books.get("a"), books.search("apple")
    books.get("b"), books.search("pear"), books.stats()
    assert a == {"id": "a", "title": "red apple"}
    assert first.hits == [a] and first.query == "apple"


@pytest.mark.parametrize("key, stored, lookups", [
    (7, 7, [7, "7", 7.0]),
    (-3, -3, [-3, "-3"]),
    (1.5, 1.5, [2, "2", 1.5, 2.5]),  # "%.0f" rounds ties to even
    (42.7, 42.7, [43, "43"]),
    ("7", "7", [7, "7"]),
    ("", "", [""]),
])
def test_numeric_and_string_ids(books, key, stored, lookups):
    books.add({"id": key, "title": "t"})
    for lookup in lookups:
        assert books.get(lookup) == {"id": stored, "title": "t"}
    books.delete(lookups[0])
    with pytest.raises(KeyError):
        books.get(lookups[-1])


def test_create_index_exist_ok(store):
    parts = store.create_index("parts", primary_key="sku")
    parts.add({"sku": 1})
    again = store.create_index("parts", primary_key="sku", exist_ok=True)
    assert again.primary_key == "sku" and again.get(1) == {"sku": 1}
    with pytest.raises(lexora.Error, match="already exists with primary key 'sku'"):
        store.create_index("parts", exist_ok=True)
    assert store.create_index("plain", primary_key=None).primary_key == "id"


def _drop_then_search(store, books):
    store.drop_index("books")
    books.search("x")


# (operation on the store and the "books" index holding "a" and a deleted
#  "gone", exception, the library's exact message)
ERRORS = [
    (lambda s, b: b.get("nope"), lexora.NotFoundError, "document 'nope' not found"),
    (lambda s, b: b.get("gone"), lexora.NotFoundError, "document 'gone' deleted"),
    (lambda s, b: b.delete("nope"), lexora.NotFoundError, "document 'nope' not found"),
    (lambda s, b: s.index("nope"), lexora.NotFoundError, "index 'nope' not found"),
    (lambda s, b: s.drop_index("nope"), lexora.NotFoundError, "index 'nope' not found"),
    (_drop_then_search, lexora.NotFoundError, "index 'books' not found"),
    (lambda s, b: s.create_index("books"), lexora.Error, "index 'books' already exists"),
    (lambda s, b: s.create_index(""), lexora.Error, "index name empty"),
    (lambda s, b: b.add({"title": "x"}), lexora.Error, "document missing primary key 'id'"),
    (lambda s, b: b.add([{"id": "new"}, {"id": None}]), lexora.Error,
     "document missing primary key 'id'"),
    (lambda s, b: b.add([{"id": "new"}, 5]), lexora.Error, "document missing primary key 'id'"),
    (lambda s, b: b.add({"id": "new", "v": float("nan")}), lexora.Error,
     "invalid JSON in documents_add"),
]


@pytest.mark.parametrize("operation, kind, message", ERRORS)
def test_library_errors_carry_its_message(store, books, operation, kind, message):
    books.add([{"id": "a"}, {"id": "gone"}])
    books.delete("gone")
    with pytest.raises(lexora.Error) as caught:
        operation(store, books)
    assert type(caught.value) is kind
    assert str(caught.value) == message
    assert isinstance(caught.value, KeyError) == (kind is lexora.NotFoundError)
    if "books" in [i.name for i in store.indexes()]:
        # a refused batch adds nothing
        assert books.stats()["document_count"] == 1


@pytest.mark.parametrize("operation, kind", [
    (lambda b: b.search("lone \ud800 surrogate"), lexora.Error),
    (lambda b: b.add({"id": "\udfff"}), lexora.Error),
    (lambda b: b.get("a\0b"), lexora.Error),
    (lambda b: b.get(True), TypeError),
    (lambda b: b.get(None), TypeError),
    (lambda b: b.add("{}"), TypeError),
    (lambda b: b.add({"id": "x", "when": object()}), TypeError),
    (lambda b: b.search("x", limit="5"), TypeError),
])
def test_arguments_refused_before_the_library(books, operation, kind):
    with pytest.raises(kind):
        operation(books)
    assert books.stats()["document_count"] == 0


def test_unicode_round_trip(store):
    shelf = store.create_index("книги", primary_key="ключ")
    doc = {"ключ": "東京-1", "title": "ÉCOLE de Zürich", "body": "naïve café 😀", "q": 'a"\\\n'}
    assert shelf.add(doc) == 1
    assert shelf.get("東京-1") == doc
    assert [i.name for i in store.indexes()] == ["книги"]
    assert store.index("книги").stats()["name"] == "книги"
    for query in ["école", "ZÜRICH", "😀"]:
        result = shelf.search(query)
        assert result.query == query and result.hits == [doc]


def test_only_one_store_per_process(tmp_path):
    first = lexora.Store(tmp_path / "one")
    try:
        with pytest.raises(lexora.Error, match="already open"):
            lexora.Store(tmp_path / "two")
        first.create_index("still-works")
    finally:
        first.close()
    first.close()  # closing twice is harmless
    with pytest.raises(lexora.Error, match="closed"):
        first.indexes()
    with lexora.Store(tmp_path / "two") as second:
        assert second.indexes() == []


def test_state_taken_outside_the_package_is_reported(tmp_path):
    # Someone else in the process initialised the library directly: the
    # library's own refusal must come through.
    lib = lexora.load_library()
    assert lib.lexora_init(str(tmp_path / "other").encode()) == 0
    try:
        with pytest.raises(lexora.Error, match="^already initialized$"):
            lexora.Store(tmp_path / "mine")
    finally:
        lib.lexora_cleanup()


@pytest.mark.parametrize("library, message", [
    ("missing/liblexora.so", "cannot load the lexora library"),
    ("libc.so.6", "is not a lexora library"),
])
def test_bad_library_path(tmp_path, library, message):
    with pytest.raises(lexora.Error, match=message):
        lexora.Store(tmp_path / "store", library=library)


def test_documents_too_deep_for_python_raise_error(books):
    # The library keeps a document of any depth its reader accepts; Python's
    # decoder recurses per level. The package must say so as lexora.Error.
    depth = 100000
    text = '{"id":"deep","title":"deep word","x":' + "[" * depth + "1" + "]" * depth + "}"
    books.add({"id": "flat", "title": "flat word"})
    assert lexora.load_library().lexora_documents_add(b"books", text.encode()) == 1
    for call in (lambda: books.get("deep"), lambda: books.search("word")):
        with pytest.raises(lexora.Error, match=rf"^a document nested {depth + 1} levels deep "
                                               "is too deep to decode in Python"):
            call()
    assert books.get("flat") == {"id": "flat", "title": "flat word"}
    assert [hit["id"] for hit in books.search("flat").hits] == ["flat"]

    nested = inner = []
    for _ in range(100000):
        inner.append([])
        inner = inner[0]
    with pytest.raises(lexora.Error, match="too deeply to encode"):
        books.add({"id": "n", "x": nested})
    assert books.stats()["document_count"] == 2
