// The index snapshot: written after a start that loaded docs.json and by the
// cleanup of a changed index, used by the next start exactly when it was
// made from the docs.json and meta.json found, and otherwise ignored without
// a word, every result then being that of the load from docs.json: when it
// is damaged anywhere, cut anywhere, of another version or byte order, or
// when the files beside it changed, even with their size and time kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/api.h"
#include "fast_engine/dictionary_dump.h"
#include "frame/digest.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/snapshot_format.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

const char *const kQueries[] = {"hobbit", "hob", "hobit", "red fox", "zzz", "seven 7", ""};
const char *const kIds[] = {"b1", "b2", "b3", "7", "b5", "n1", "n2", "gone"};

// Everything a caller sees of the open store, and the dictionaries inside.
std::string Picture() {
  std::string out = lexora_indexes_list_json();
  for (uint32_t i = 0; i < s_index_count; ++i) {
    const lxr_index *index = s_indexes[i];
    out += std::string("\n== ") + index->name + " " + lexora_index_stats_json(index->name) + "\n";
    out += DumpDictionary(index);
    for (const char *q : kQueries) {
      out += WithoutTiming(lexora_search(index->name, q, 0, 0)) + "\n";
      out += WithoutTiming(lexora_search(index->name, q, 2, 1)) + "\n";
    }
    for (const char *id : kIds) {
      const char *doc = lexora_document_get(index->name, id);
      out += std::string(id) + ": " + (doc ? doc : lexora_last_error()) + "\n";
    }
  }
  return out;
}

bool FromSnapshot(const char *name) {
  const lxr_index *index = lxr_index_find(name);
  return index != nullptr && index->borrowed.begin != nullptr;
}

// Only the fast engine reads snapshots; the reference always loads docs.json.
bool Reads() { return s_engine == LXR_ENGINE_FAST; }

// A scratch store on a RAM-backed file system where there is one: the
// damage test opens the store thousands of times, each start flushing the
// snapshot it writes.
class ScratchStore {
 public:
  ScratchStore() {
    std::string base = fs::temp_directory_path().string();
    if (const char *env = std::getenv("LEXORA_SCRATCH_DIR"); env && *env)
      base = env;
    else if (fs::is_directory("/dev/shm") && access("/dev/shm", W_OK) == 0)
      base = "/dev/shm";
    std::string tmpl = base + "/lexora-snap-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchStore() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// The size of the pieces a start reads files in, put back when a test that
// changes it ends.
struct PieceSize {
  size_t size = s_view_piece_bytes;
  ~PieceSize() { s_view_piece_bytes = size; }
};

class SnapshotTest : public ::testing::Test {
 protected:
  void TearDown() override {
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    lexora_cleanup();
  }
  std::string At(const std::string &relative) const { return dir_.file(relative); }
  std::string Snapshot(const char *index = "books") const {
    return At(std::string(index) + "/" + LXR_SNAPSHOT_FILE);
  }
  void Init() {
    lexora_cleanup();
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0) << lexora_last_error();
  }
  // The snapshot `bytes` with its checksum made right is refused at a start,
  // which loads docs.json to `reference`.
  void RefusedWithChecksumMadeRight(std::string *bytes, const std::string &reference) {
    uint64_t sum = lxr_digest_of(bytes->data(), bytes->size() - 8);
    std::memcpy(&(*bytes)[bytes->size() - 8], &sum, sizeof sum);
    WriteFile(Snapshot(), *bytes);
    Init();
    EXPECT_FALSE(FromSnapshot("books"));
    ASSERT_EQ(Picture(), reference);
    lexora_cleanup();
  }
  // An index "books" of `docs` documents that all hold "common" twice, each
  // with a word of its own: its snapshot's bytes, and the picture of the
  // index opened from it.
  void LongTermSnapshot(uint32_t docs, std::string *good, std::string *reference) {
    Init();
    ASSERT_EQ(lexora_index_create("books", nullptr), 0);
    std::string batch = "[";
    for (uint32_t d = 0; d < docs; ++d)
      batch += (d ? "," : "") + std::string(R"({"id":"d)") + std::to_string(d) +
               R"(","body":"common common w)" + std::to_string(d) + R"("})";
    ASSERT_EQ(lexora_documents_add("books", (batch + "]").c_str()), static_cast<int>(docs));
    lexora_cleanup();
    *good = ReadFile(Snapshot());
    Init();
    ASSERT_EQ(FromSnapshot("books"), Reads());
    *reference = Picture();
    lexora_cleanup();
  }
  // Two indexes with documents of every shape, one emptied, a deleted
  // document, a replaced one and a document added after the deletion, so
  // that memory holds a slot that a load drops. Left open.
  void Populate() {
    Init();
    ASSERT_EQ(lexora_index_create("books", nullptr), 0);
    ASSERT_EQ(lexora_index_create("notes", "key"), 0);
    ASSERT_EQ(lexora_index_create("empty", nullptr), 0);
    ASSERT_EQ(lexora_documents_add("books", R"([
      {"id":"b1","title":"The Hobbit","author":"Tolkien","year":1937,"tags":["fantasy","adventure"]},
      {"id":"b2","title":"Red Fox Tales","body":"a quick red fox jumps","rating":4.5},
      {"id":"b3","name":"Searching Testing","body":"tests of searching text","nested":{"x":"no"}},
      {"id":7,"title":"Numbers","body":"seven 7 sieben"}])"),
              4);
    ASSERT_EQ(lexora_document_delete("books", "b2"), 0);
    ASSERT_EQ(lexora_documents_add("books", R"({"id":"b5","body":"hobbit holes \u0000 zero","flag":true})"), 1);
    ASSERT_EQ(lexora_documents_add("books", R"({"id":"b1","title":"The Hobbit, revised","q":"\"quoted\""})"), 1);
    ASSERT_EQ(lexora_documents_add("notes", R"([{"key":"n1","text":"remember the milk"},
                                                {"key":"n2","text":"red paint for the fox fence"}])"),
              2);
    ASSERT_EQ(lexora_documents_add("empty", R"({"id":"e1"})"), 1);
    ASSERT_EQ(lexora_document_delete("empty", "e1"), 0);
  }
  // The picture of a start that loads every index from docs.json.
  std::string LoadedFromDocs() {
    lexora_cleanup();
    std::string books = ReadFile(Snapshot()), notes = ReadFile(Snapshot("notes"));
    fs::remove(Snapshot());
    fs::remove(Snapshot("notes"));
    Init();
    EXPECT_FALSE(FromSnapshot("books"));
    std::string picture = Picture();
    lexora_cleanup();
    WriteFile(Snapshot(), books);
    WriteFile(Snapshot("notes"), notes);
    return picture;
  }

  ScratchStore dir_;
};

TEST_F(SnapshotTest, CleanupWritesWhatALoadBuildsAndTheNextStartOpensFromIt) {
  Populate();
  lexora_cleanup();
  ASSERT_TRUE(FileExists(Snapshot()));
  ASSERT_TRUE(FileExists(Snapshot("notes")));
  EXPECT_FALSE(FileExists(Snapshot("empty"))) << "an index without documents needs none";
  const std::string written_by_cleanup = ReadFile(Snapshot());

  Init();
  EXPECT_EQ(FromSnapshot("books"), Reads());
  EXPECT_EQ(FromSnapshot("notes"), Reads());
  EXPECT_STREQ(lexora_last_error(), "");
  const std::string from_snapshot = Picture();
  const std::string from_docs = LoadedFromDocs();
  EXPECT_EQ(from_snapshot, from_docs);
  // A start that loads docs.json writes its own snapshot: byte for byte the
  // one that cleanup made from memory, deleted slot and all.
  lexora_cleanup();
  fs::remove(Snapshot());
  Init();
  EXPECT_FALSE(FromSnapshot("books"));
  EXPECT_EQ(ReadFile(Snapshot()), written_by_cleanup);
  // An unchanged index is not written again.
  struct stat before, after;
  ASSERT_EQ(stat(Snapshot().c_str(), &before), 0);
  lexora_cleanup();
  ASSERT_EQ(stat(Snapshot().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(SnapshotTest, ChangesAfterOpeningFromItMatchALoadFromDocsJson) {
  Populate();
  lexora_cleanup();
  // Each round changes the indexes opened from their snapshots (copying the
  // postings it touches), then compares with the same store loaded from
  // docs.json, and leaves a new snapshot for the next round.
  const std::vector<std::function<void()>> rounds = {
      [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"b9","title":"Hobbit hole"})"), 1); },
      [] { EXPECT_EQ(lexora_document_delete("books", "b1"), 0); },
      [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"b3","title":"searching again"})"), 1); },
      [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"b2","title":"Red Fox back"})"), 1); },
      [] { EXPECT_EQ(lexora_document_delete("notes", "n1"), 0); },
      [] {
        std::string many = "[";
        for (int i = 0; i < 900; ++i)
          many += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) +
                  R"(","body":"word)" + std::to_string(i) + R"( hobbit"})";
        EXPECT_EQ(lexora_documents_add("books", (many + "]").c_str()), 900);
      },
      [] { EXPECT_EQ(lexora_document_delete("books", "m0"), 0); },
  };
  for (size_t r = 0; r < rounds.size(); ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    Init();
    EXPECT_EQ(FromSnapshot("books"), Reads());
    rounds[r]();
    lexora_cleanup();
    Init();
    EXPECT_EQ(FromSnapshot("books"), Reads());
    EXPECT_STREQ(lexora_last_error(), "");
    std::string from_snapshot = Picture();
    EXPECT_EQ(from_snapshot, LoadedFromDocs());
  }
}

TEST_F(SnapshotTest, DocumentsAppendedAfterItAreAddedToItAtTheNextStart) {
  Init();
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  std::string many = "[";
  for (int i = 0; i < 64; ++i)
    many += (i ? "," : "") + std::string(R"({"id":"d)") + std::to_string(i) +
            R"(","title":"Hobbit )" + std::to_string(i % 7) + R"(","body":"red fox word)" +
            std::to_string(i) + R"( and more words to make it long"})";
  ASSERT_EQ(lexora_documents_add("books", (many + "]").c_str()), 64);
  lexora_cleanup();
  const std::string written = ReadFile(Snapshot());
  // Each step changes the store, then compares a start (from the snapshot
  // and what docs.json holds after it, where it serves) with the load from
  // docs.json; `kept` says whether the cleanup left the snapshot as it was.
  struct Step {
    const char *what;
    std::function<void()> change;
    bool kept;
  };
  const std::vector<Step> steps = {
      {"one added", [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"n0","title":"new hobbit"})"), 1); }, true},
      {"two more", [] { EXPECT_EQ(lexora_documents_add("books", R"([{"id":"n1","body":"fox"},{"id":"n2"}])"), 2); }, true},
      {"an added one deleted", [] { EXPECT_EQ(lexora_document_delete("books", "n1"), 0); }, true},
      {"an added one replaced", [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"n2","title":"red"})"), 1); }, true},
      {"one it holds replaced", [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"d3","title":"other"})"), 1); }, false},
      {"one added again", [] { EXPECT_EQ(lexora_documents_add("books", R"({"id":"n3","title":"hobbit"})"), 1); }, true},
      {"one it holds deleted", [] { EXPECT_EQ(lexora_document_delete("books", "d5"), 0); }, false},
      {"more than a little added", [] {
         std::string batch = "[";
         for (int i = 0; i < 8; ++i)
           batch += (i ? "," : "") + std::string(R"({"id":"m)") + std::to_string(i) +
                    R"(","body":"a long body of many words to pass the share of the snapshot"})";
         EXPECT_EQ(lexora_documents_add("books", (batch + "]").c_str()), 8);
       }, false},
  };
  std::string before = written;
  for (const Step &step : steps) {
    SCOPED_TRACE(step.what);
    Init();
    EXPECT_EQ(FromSnapshot("books"), Reads());
    step.change();
    lexora_cleanup();
    // The reference engine loads docs.json at every start and writes the
    // snapshot of what it loaded.
    if (Reads()) {
      EXPECT_EQ(ReadFile(Snapshot()) == before, step.kept);
    }
    before = ReadFile(Snapshot());
    Init();
    EXPECT_EQ(FromSnapshot("books"), Reads());
    EXPECT_STREQ(lexora_last_error(), "");
    std::string picture = Picture();
    EXPECT_EQ(picture, LoadedFromDocs());
  }
  // Appended by another hand: an element of an id the snapshot holds, which
  // an add would have put in that document's place. The start loads docs.json.
  std::string docs = ReadFile(At("books/docs.json"));
  ASSERT_EQ(docs.back(), ']');
  docs.pop_back();
  WriteFile(At("books/docs.json"),
            docs + R"(,{"__id":"d1","raw":"{\"id\":\"d1\",\"title\":\"twice\"}"}])");
  Init();
  EXPECT_FALSE(FromSnapshot("books"));
  EXPECT_STREQ(lexora_document_get("books", "d1"), R"({"id":"d1","title":"twice"})");
  std::string picture = Picture();
  EXPECT_EQ(picture, LoadedFromDocs());
}

TEST_F(SnapshotTest, AStartFromDocsJsonWrittenElsewhereWritesItOnce) {
  // Whitespace, members in another order: a docs.json lexora did not write.
  WriteFile(At("_indexes/list.json"), R"(["books"])");
  WriteFile(At("books/meta.json"), R"({"primary_key":"id","name":"books"})");
  WriteFile(At("books/docs.json"), "[ {\"raw\": \"{\\\"id\\\":\\\"b1\\\",\\\"title\\\":\\\"The Hobbit\\\"}\",\n"
                                   "   \"__id\": \"b1\"} ]\n");
  Init();
  EXPECT_FALSE(FromSnapshot("books"));
  ASSERT_TRUE(FileExists(Snapshot()));
  const std::string first = Picture();
  const std::string docs = ReadFile(At("books/docs.json"));
  Init();
  EXPECT_EQ(FromSnapshot("books"), Reads());
  EXPECT_EQ(Picture(), first);
  lexora_cleanup();
  EXPECT_EQ(ReadFile(At("books/docs.json")), docs) << "opening never rewrites docs.json";
}

TEST_F(SnapshotTest, ALoadThatSkippedEntriesWritesNone) {
  // The skipped element must be reported and its file kept at every start,
  // which only a load from docs.json does.
  WriteFile(At("_indexes/list.json"), R"(["books"])");
  WriteFile(At("books/meta.json"), R"({"name":"books","primary_key":"id"})");
  WriteFile(At("books/docs.json"), R"([{"__id":"b1","raw":"{\"id\":\"b1\"}"},7])");
  for (int start = 0; start < 2; ++start) {
    Init();
    EXPECT_NE(std::string(lexora_last_error()).find("1 entries not opened"), std::string::npos)
        << lexora_last_error();
    EXPECT_FALSE(FileExists(Snapshot()));
  }
}

// Every way a snapshot can be wrong, each ending in exactly the load from
// docs.json, with nothing said.
TEST_F(SnapshotTest, EveryDamageEndsInTheLoadFromDocsJson) {
  Populate();
  lexora_cleanup();
  const std::string good = ReadFile(Snapshot());
  const std::string docs = ReadFile(At("books/docs.json"));
  const std::string meta = ReadFile(At("books/meta.json"));
  const std::string reference = LoadedFromDocs();
  ASSERT_GT(good.size(), 200u);

  // The snapshot's bytes with the checksum made right again, so that only
  // the field changed can refuse it.
  auto resealed = [&good](size_t offset, uint32_t value) {
    std::string bytes = good;
    std::memcpy(&bytes[offset], &value, sizeof value);
    uint64_t sum = lxr_digest_of(bytes.data(), bytes.size() - 8);
    std::memcpy(&bytes[bytes.size() - 8], &sum, sizeof sum);
    return bytes;
  };
  // The same with one byte of a text made zero: the file's structure then
  // no longer holds, whatever the checksum says. (The stored texts come
  // before the term texts, which end the file.)
  auto zeroed = [&good](size_t offset) {
    EXPECT_NE(offset, std::string::npos);
    std::string bytes = good;
    bytes[offset] = '\0';
    uint64_t sum = lxr_digest_of(bytes.data(), bytes.size() - 8);
    std::memcpy(&bytes[bytes.size() - 8], &sum, sizeof sum);
    return bytes;
  };
  uint32_t version = 0, order = 0, posting_size = 0;
  std::memcpy(&version, &good[8], 4);
  std::memcpy(&order, &good[12], 4);
  std::memcpy(&posting_size, &good[28], 4);
  ASSERT_EQ(posting_size, sizeof(lxr_posting));
  uint32_t swapped = __builtin_bswap32(order);

  struct Damage {
    std::string what;
    std::string snapshot;
    std::string docs;  // docs.json beside it
    std::string meta;
  };
  std::vector<Damage> cases = {
      {"another format version", resealed(8, version + 1), docs, meta},
      {"another byte order", resealed(12, swapped), docs, meta},
      {"another posting layout", resealed(28, posting_size + 4), docs, meta},
      {"empty", "", docs, meta},
      {"meta.json of another key, same size", good, docs,
       std::string(meta).replace(meta.find("\"id\""), 4, "\"ix\"")},
      {"docs.json of another index", good, ReadFile(At("notes/docs.json")), meta},
      {"a stored text holding a zero byte", zeroed(good.find("revised")), docs, meta},
      {"an id holding a zero byte", zeroed(good.find(std::string("b3\0", 3))), docs, meta},
      {"a term text holding a zero byte", zeroed(good.rfind("revised")), docs, meta},
  };
  // The term records' ranks, which say where each term's postings lie.
  lxr_snapshot_header h;
  std::memcpy(&h, good.data(), sizeof h);
  ASSERT_GE(h.term_count, 3u);
  auto rank_at = [&h](uint32_t term) {
    return sizeof h + sizeof(lxr_snapshot_slot) * h.slot_count +
           sizeof(lxr_snapshot_term) * term + offsetof(lxr_snapshot_term, rank);
  };
  auto rank_of = [&](uint32_t term) {
    uint32_t rank;
    std::memcpy(&rank, &good[rank_at(term)], sizeof rank);
    return rank;
  };
  std::string swapped_ranks = resealed(rank_at(0), rank_of(1));
  std::memcpy(&swapped_ranks[rank_at(1)], &good[rank_at(0)], 4);
  uint64_t sum = lxr_digest_of(swapped_ranks.data(), swapped_ranks.size() - 8);
  std::memcpy(&swapped_ranks[swapped_ranks.size() - 8], &sum, sizeof sum);
  cases.push_back({"two terms' ranks swapped", swapped_ranks, docs, meta});
  cases.push_back({"a rank twice", resealed(rank_at(2), rank_of(1)), docs, meta});
  cases.push_back({"a rank past the last", resealed(rank_at(1), h.term_count), docs, meta});
  // docs.json with one letter of a stored text changed: same size, the
  // file's time put back below.
  std::string edited = docs;
  size_t at = edited.find("quick");
  if (at == std::string::npos) at = edited.find("holes");
  ASSERT_NE(at, std::string::npos);
  edited[at] = 'Q';
  cases.push_back({"docs.json changed with size and time kept", good, edited, meta});
  for (size_t i = 0; i < good.size(); ++i) {
    std::string flipped = good;
    flipped[i] = static_cast<char>(flipped[i] ^ (1 << (i % 8)));
    cases.push_back({"byte " + std::to_string(i) + " flipped", flipped, docs, meta});
  }
  for (size_t len = 0; len < good.size(); ++len)
    cases.push_back({"cut at " + std::to_string(len), good.substr(0, len), docs, meta});

  for (const Damage &c : cases) {
    SCOPED_TRACE(c.what);
    lexora_cleanup();
    struct stat st;
    ASSERT_EQ(stat(At("books/docs.json").c_str(), &st), 0);
    WriteFile(Snapshot(), c.snapshot);
    WriteFile(At("books/docs.json"), c.docs);
    WriteFile(At("books/meta.json"), c.meta);
    timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, At("books/docs.json").c_str(), times, 0), 0);
    Init();
    EXPECT_FALSE(FromSnapshot("books"));
    EXPECT_STREQ(lexora_last_error(), "");
    if (c.docs == docs && c.meta == meta) {
      ASSERT_EQ(Picture(), reference);
    } else {
      // The files it was not made from are loaded as they are.
      std::string picture = Picture();
      lexora_cleanup();
      fs::remove(Snapshot());
      Init();
      ASSERT_EQ(picture, Picture());
    }
  }
  lexora_cleanup();
  WriteFile(At("books/docs.json"), docs);
  WriteFile(At("books/meta.json"), meta);
  WriteFile(Snapshot(), good);
  Init();
  EXPECT_EQ(FromSnapshot("books"), Reads()) << "the good snapshot still serves";
  EXPECT_EQ(Picture(), reference);
}

TEST_F(SnapshotTest, TheOnePassReadsItInPiecesOfAnySize) {
  // The start reads the snapshot and docs.json once each, a piece at a
  // time, for their digests and for the check that every stored text ends
  // where its slot record says: pieces that split the header, a digest's
  // cut or a text's end must give what one piece gives.
  Populate();
  lexora_cleanup();
  const std::string good = ReadFile(Snapshot());
  const std::string reference = LoadedFromDocs();
  // Two stored texts' lengths moved by one between them, the checksum made
  // right: every count still adds up, but the first text no longer ends in
  // its zero byte.
  uint32_t header_size = 0;
  std::memcpy(&header_size, &good[16], sizeof header_size);
  std::string shifted = good;
  uint64_t first_len = 0, second_len = 0;
  std::memcpy(&first_len, &shifted[header_size], 8);
  std::memcpy(&second_len, &shifted[header_size + 16], 8);
  ASSERT_GT(first_len, 1u);
  first_len -= 1;
  second_len += 1;
  std::memcpy(&shifted[header_size], &first_len, 8);
  std::memcpy(&shifted[header_size + 16], &second_len, 8);
  uint64_t sum = lxr_digest_of(shifted.data(), shifted.size() - 8);
  std::memcpy(&shifted[shifted.size() - 8], &sum, sizeof sum);

  const PieceSize kept;
  for (size_t piece : {size_t{1}, size_t{3}, size_t{8}, size_t{61}, size_t{256}, kept.size}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    s_view_piece_bytes = piece;
    WriteFile(Snapshot(), good);
    Init();
    EXPECT_EQ(FromSnapshot("books"), Reads());
    EXPECT_EQ(Picture(), reference);
    lexora_cleanup();
    WriteFile(Snapshot(), shifted);
    Init();
    EXPECT_FALSE(FromSnapshot("books"));
    EXPECT_EQ(Picture(), reference);
    lexora_cleanup();
  }
}

TEST_F(SnapshotTest, APostingOutOfOrderOrWithoutOccurrencesInALongTermIsFound) {
  // A term's postings are checked four at a time: a fault at every place of
  // a lane, a vector and a block must be found as one in the first postings
  // or the tail is.
  constexpr uint32_t kDocs = 150;
  std::string good, reference;
  LongTermSnapshot(kDocs, &good, &reference);
  if (HasFatalFailure()) return;
  // The postings of "common": slot s, two occurrences, for every s.
  auto posting = [](uint32_t slot) {
    lxr_posting p = lxr_posting_of(slot, 2, 0);
    return std::string(reinterpret_cast<const char *>(&p), sizeof p);
  };
  size_t first = good.find(posting(0) + posting(1) + posting(2));
  ASSERT_NE(first, std::string::npos);
  // The start checks them while it reads the file in pieces: pieces that
  // split blocks, and postings, must find the same.
  const PieceSize kept;
  for (size_t piece : {kept.size, size_t{8}, size_t{61}, size_t{200}, size_t{300}})
  for (uint32_t k : {1u, 2u, 3u, 4u, 5u, 31u, 32u, 33u, 35u, 36u, 63u, 64u, 97u, 127u, 128u,
                     129u, kDocs - 1}) {
    s_view_piece_bytes = piece;
    if (k == 1) {
      WriteFile(Snapshot(), good);
      Init();
      EXPECT_EQ(FromSnapshot("books"), Reads()) << "pieces of " << piece;
      ASSERT_EQ(Picture(), reference) << "pieces of " << piece;
      lexora_cleanup();
    }
    // The snapshot with posting k replaced, the checksum made right.
    auto refused_with = [&](lxr_posting p, const std::string &what) {
      SCOPED_TRACE(std::to_string(k) + what + ", pieces of " + std::to_string(piece));
      std::string bytes = good;
      std::memcpy(&bytes[first + k * sizeof p], &p, sizeof p);
      RefusedWithChecksumMadeRight(&bytes, reference);
    };
    refused_with(lxr_posting_of(k - 1, 2, 0), " out of order");
    if (HasFatalFailure()) return;
    lxr_posting none = lxr_posting_of(k, 1, 0);
    none.tf = 0;
    refused_with(none, " without occurrences");
    if (HasFatalFailure()) return;
    // Ascending to the end, but its last slot is none of the index's.
    if (k == kDocs - 1) refused_with(lxr_posting_of(kDocs, 2, 0), " past the last slot");
    if (HasFatalFailure()) return;
  }
}

TEST_F(SnapshotTest, ABlockMaximumOfASlotPastTheLastIsFound) {
  // A search reads the least lengths of the slots' ranges from a block's
  // first slot, so every block maximum read from the file must name a slot
  // of the index, whatever the checksum says, in pieces of any size.
  constexpr uint32_t kDocs = 150;
  std::string good, reference;
  LongTermSnapshot(kDocs, &good, &reference);
  if (HasFatalFailure()) return;
  lxr_snapshot_header h;
  lxr_snapshot_layout layout;
  std::memcpy(&h, good.data(), sizeof h);
  ASSERT_TRUE(lxr_snapshot_layout_of(h, &layout));
  // Five blocks of "common" at least; every term of two postings or more
  // has them in the tests' build.
  ASSERT_GE(h.block_count, 5u);
  const PieceSize kept;
  for (size_t piece : {kept.size, size_t{5}, size_t{61}})
    for (uint64_t k = 0; k < h.block_count; ++k) {
      SCOPED_TRACE("block " + std::to_string(k) + ", pieces of " + std::to_string(piece));
      s_view_piece_bytes = piece;
      std::string bytes = good;
      uint32_t past = h.slot_count;
      std::memcpy(&bytes[layout.maxima + sizeof(lxr_block_max) * k +
                         offsetof(lxr_block_max, first_slot)],
                  &past, sizeof past);
      RefusedWithChecksumMadeRight(&bytes, reference);
      if (HasFatalFailure()) return;
    }
}

TEST_F(SnapshotTest, AnUnreadableOrPlantedSnapshotIsNeitherUsedNorWrittenThrough) {
  Populate();
  lexora_cleanup();
  const std::string good = ReadFile(Snapshot());
  const std::string reference = LoadedFromDocs();
  // A link to a good snapshot elsewhere: never followed, and the start's own
  // snapshot replaces the link, not its target.
  const std::string elsewhere = dir_.file("elsewhere.snapshot");
  WriteFile(elsewhere, good);
  fs::remove(Snapshot());
  fs::create_symlink(elsewhere, Snapshot());
  Init();
  EXPECT_FALSE(FromSnapshot("books"));
  EXPECT_EQ(Picture(), reference);
  EXPECT_FALSE(fs::is_symlink(Snapshot()));
  EXPECT_EQ(ReadFile(elsewhere), good);
  // A directory where the snapshot goes: not read, and its write fails
  // without a word.
  lexora_cleanup();
  fs::remove(Snapshot());
  fs::create_directories(Snapshot());
  Init();
  EXPECT_FALSE(FromSnapshot("books"));
  EXPECT_STREQ(lexora_last_error(), "");
  EXPECT_EQ(Picture(), reference);
  lexora_cleanup();
  EXPECT_TRUE(fs::is_directory(Snapshot()));
}

TEST_F(SnapshotTest, DeleteRemovesItCreateClearsALeftoverAndAnEmptiedIndexKeepsNone) {
  Populate();
  lexora_cleanup();
  const std::string leftover = ReadFile(Snapshot());
  Init();
  ASSERT_EQ(lexora_index_delete("books"), 0);
  EXPECT_FALSE(FileExists(Snapshot()));
  EXPECT_FALSE(FileExists(At("books"))) << "nothing of the index is left";
  // A snapshot left where a new index goes is no one's data: it goes
  // without a word, and the new index is not opened from it.
  WriteFile(Snapshot(), leftover);
  lxr_error("marker");
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  EXPECT_STREQ(lexora_last_error(), "marker");
  EXPECT_FALSE(FileExists(Snapshot()));
  // Emptied, an index keeps no snapshot.
  ASSERT_EQ(lexora_document_delete("notes", "n1"), 0);
  ASSERT_EQ(lexora_document_delete("notes", "n2"), 0);
  lexora_cleanup();
  EXPECT_FALSE(FileExists(Snapshot("notes")));
  Init();
  EXPECT_STREQ(lexora_last_error(), "");
  EXPECT_NE(std::string(lexora_index_stats_json("notes")).find("\"document_count\":0"),
            std::string::npos);
}

// The digest that keys a snapshot to its docs.json: the same for a text fed
// in pieces of any size as for the text whole, and another for the text
// with any one bit changed or one byte more or less.
TEST(ContentDigest, PiecesAgreeAndEveryBitCounts) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>((i * 131 + 7) & 0xFF);
  const uint64_t whole = lxr_digest_of(text.data(), text.size());
  for (size_t piece : {1, 3, 8, 63, 64, 65, 100, 127, 128, 129, 299}) {
    lxr_digest d;
    lxr_digest_init(&d);
    for (size_t at = 0; at < text.size(); at += piece)
      lxr_digest_update(&d, text.data() + at, std::min(piece, text.size() - at));
    EXPECT_EQ(lxr_digest_final(&d), whole) << "pieces of " << piece;
  }
  for (size_t i = 0; i < text.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string changed = text;
      changed[i] = static_cast<char>(changed[i] ^ (1 << bit));
      ASSERT_NE(lxr_digest_of(changed.data(), changed.size()), whole) << i << "/" << bit;
    }
  }
  for (size_t len = 0; len < text.size(); ++len)
    ASSERT_NE(lxr_digest_of(text.data(), len), whole) << len;
  std::string longer = text + '\0';
  EXPECT_NE(lxr_digest_of(longer.data(), longer.size()), whole);
}

}  // namespace
