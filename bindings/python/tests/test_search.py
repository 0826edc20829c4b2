"""Search through the package: BM25 ranking as the library defines it, and
the result window.

The corpus is small enough to rank by hand. Member values are tokenized,
ids included, so the documents' lengths in tokens are 3, 3, 3, 6 and 2;
N = 5, avgdl = 17 / 5 = 3.4, and "hobbit" occurs once in four documents:

- "2" holds it in its title field, so its contribution is doubled: first;
- "1" and "3" are the same text outside the title: equal scores, ranked
  in the order they were added;
- "4" has the same term frequency in a longer document: below them;
- "5" does not hold the term and is no hit.
"""

import pytest

CORPUS = [
    {"id": "1", "body": "hobbit tale"},
    {"id": "2", "title": "hobbit tale"},
    {"id": "3", "body": "hobbit tale"},
    {"id": "4", "body": "hobbit tale of the ring"},
    {"id": "5", "body": "dragon"},
]
RANKING = ["2", "1", "3", "4"]


@pytest.fixture
def corpus(books):
    assert books.add(CORPUS) == len(CORPUS)
    return books


def ids(result):
    return [hit["id"] for hit in result.hits]


@pytest.mark.parametrize("query", [
    "hobbit",
    "HOBBIT!",   # folded and split like the documents
    "hobit",     # one edit away
    "hobb",      # a prefix
])
def test_ranking(corpus, query):
    result = corpus.search(query)
    assert ids(result) == RANKING
    assert result.total_hits == 4
    assert result.query == query
    assert result.hits[0] == CORPUS[1]
    assert isinstance(result.processing_time_ms, float) and result.processing_time_ms >= 0


@pytest.mark.parametrize("limit, offset, expected, echoed_limit, echoed_offset", [
    (2, 1, ["1", "3"], 2, 1),
    (None, 0, RANKING, 0, 0),
    (0, 3, ["4"], 0, 3),
    (-5, -3, RANKING, 0, 0),
    (20, 10, [], 20, 10),
    (2**40, 0, RANKING, 2**31 - 1, 0),
])
def test_window(corpus, limit, offset, expected, echoed_limit, echoed_offset):
    result = corpus.search("hobbit", limit=limit, offset=offset)
    assert ids(result) == expected
    assert result.total_hits == 4
    assert (result.limit, result.offset) == (echoed_limit, echoed_offset)


@pytest.mark.parametrize("query", ["", "?!", "unrelated"])
def test_no_hits(corpus, query):
    result = corpus.search(query)
    assert (result.hits, result.total_hits, result.query) == ([], 0, query)


def test_stats_follow_changes(corpus):
    stats = corpus.stats()
    assert stats["document_count"] == 5 and stats["total_tokens"] == 17
    assert stats["avg_doc_len"] == 3.4 and stats["bm25"] == {"k1": 1.2, "b": 0.75}
    corpus.delete("2")
    assert ids(corpus.search("hobbit")) == ["1", "3", "4"]
    assert corpus.stats()["document_count"] == 4
