// Arbitrary bytes as an index's snapshot, beside the valid docs.json,
// meta.json and list.json of a small store that the library wrote itself at
// start (with the snapshot it made of them). The input's first byte picks
// what becomes index.snapshot:
//   0  the rest of the input, as it is;
//   1  the rest of the input with its last 8 bytes made the checksum of the
//      others, so that the reader's checks of counts, offsets and slots are
//      reached, not only its checksum;
//   2  the library's own snapshot of the store, with the rest of the input
//      as edits (each a 4-byte offset and a byte to XOR there, the first
//      4 bytes a length to cut the file to), checksum made again: damage in
//      every section, whatever the format's version.
// Opening must succeed and say nothing. A snapshot that was not used, or
// whose checksum the input did not forge, must give exactly what the load
// from docs.json gives: the same documents, dictionary, statistics and
// answers, with the invariants holding after every call. One that was used
// with a forged checksum may hold other contents, even contents that break
// the index's invariants (the reader checks every count, offset and slot,
// not what a term's hash or rank says of its text, nor that its texts are
// UTF-8), but it must never make a call read or write outside its memory
// (the sanitizers watch) or fail. Then a change, a restart and a second
// change work as on any store; an index whose invariants were checked must
// come back from the restart with its documents, and the restart say nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "engine/engine.h"
#include "frame/digest.h"
#include "frame/frame.h"
#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

const char kDocuments[] = R"([
  {"id":"1","title":"The Hobbit","body":"in a hole in the ground there lived a hobbit"},
  {"id":"2","title":"Testing","body":"tests testing tested tester text toast tea"},
  {"id":"3","name":"Searching","tags":["search","searching","seek",42,3.5],"n":-7},
  {"id":"4","title":"Ünïcode École","body":"ПРИВЕТ мир ÆØÅ straße ß a\u0000b"},
  {"id":"5","title":"gone","body":"this one is deleted"},
  {"id":"6","title":"red fox","body":"quick red fox jumps over the lazy dog hobbit"}])";

// Exact, prefix, typo and several tokens; the first also in a window.
const char *const kQueries[] = {"hobbit", "hob", "tset", "red fox straße te"};
const char *const kIds[] = {"1", "4", "5", "6", "7"};

struct Stored {
  std::string store;     // the storage directory
  std::string snapshot;  // the path of index.snapshot
  std::string list, meta, docs, snapshot_bytes;
  std::string expected;  // what the load from docs.json observes
};
Stored s_stored;

std::string Path(const std::string &relative) { return s_stored.store + "/" + relative; }

void PlantStore() {
  WipeScratch();
  PlantFile(Path("_indexes/list.json"), s_stored.list);
  PlantFile(Path("a/meta.json"), s_stored.meta);
  PlantFile(Path("a/docs.json"), s_stored.docs);
}

// Whether the invariants are checked: not for an index opened from a
// snapshot whose checksum the input forged.
bool s_checked = true;

void Check(const char *after) {
  if (!s_checked) return;
  std::string problem = CheckInvariants();
  FUZZ_CHECK(problem.empty(), problem + " after " + after);
}

// Everything a caller and the index's records show of index "a".
std::string Observe() {
  const lxr_index *index = lxr_index_find("a");
  FUZZ_CHECK(index != nullptr, "index a not open");
  std::string out = Documents(*index) + Dictionary(*index);
  out += std::string(lexora_index_stats_json("a")) + "\n";
  for (const char *q : kQueries) {
    std::string whole = lexora_search("a", q, 0, 0);
    FUZZ_CHECK(IsJson(whole, "obj"), whole);
    Check("search");
    out += WithoutTime(whole) + "\n";
  }
  std::string window = lexora_search("a", kQueries[0], 2, 1);
  FUZZ_CHECK(IsJson(window, "obj"), window);
  Check("search");
  out += WithoutTime(window) + "\n";
  for (const char *id : kIds) {
    const char *text = lexora_document_get("a", id);
    out += text ? std::string(text) + "\n" : std::string("<") + lexora_last_error() + ">\n";
  }
  return out;
}

// Whether index "a" was opened from its snapshot (it borrows the file's view).
bool FromSnapshot() { return lxr_index_find("a")->borrowed.owner != nullptr; }

std::string Read(const std::string &path) {
  std::string bytes;
  FUZZ_CHECK(ReadBack(path, &bytes), path + " missing");
  return bytes;
}

void ForgeChecksum(std::string *bytes) {
  if (bytes->size() < 8) return;
  uint64_t digest = lxr_digest_of(bytes->data(), bytes->size() - 8);
  std::memcpy(&(*bytes)[bytes->size() - 8], &digest, sizeof digest);
}

uint32_t Word(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  s_stored.store = FuzzScratch() + "/s";
  s_stored.snapshot = s_stored.store + "/a/" + LXR_SNAPSHOT_FILE;
  s_engine = LXR_ENGINE_FAST;
  // The store as the library writes it: a change, a deleted document, and
  // the snapshot that cleanup makes of an index changed since its last one.
  WipeScratch();
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_index_create("a", nullptr) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_documents_add("a", kDocuments) == 6, lexora_last_error());
  FUZZ_CHECK(lexora_document_delete("a", "5") == 0, lexora_last_error());
  lexora_cleanup();
  s_stored.list = Read(Path("_indexes/list.json"));
  s_stored.meta = Read(Path("a/meta.json"));
  s_stored.docs = Read(Path("a/docs.json"));
  s_stored.snapshot_bytes = Read(s_stored.snapshot);
  // The seeds are this snapshot (fuzz/corpus/fuzz_snapshot_load): written
  // out again when LEXORA_FUZZ_SNAPSHOT_SEED names a file.
  if (const char *seed = std::getenv("LEXORA_FUZZ_SNAPSHOT_SEED"); seed && *seed) {
    std::FILE *out = std::fopen(seed, "wb");
    FUZZ_CHECK(out != nullptr, seed);
    std::fwrite(s_stored.snapshot_bytes.data(), 1, s_stored.snapshot_bytes.size(), out);
    std::fclose(out);
  }

  // What the load from docs.json gives, on both engines; and the library's
  // own snapshot must be used and give exactly that.
  PlantStore();
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(!FromSnapshot(), "opened from a snapshot that is not there");
  s_stored.expected = Observe();
  lexora_cleanup();
  s_engine = LXR_ENGINE_REFERENCE;
  PlantStore();
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(Observe() == s_stored.expected, "the engines load docs.json differently");
  lexora_cleanup();
  s_engine = LXR_ENGINE_FAST;
  PlantStore();
  PlantFile(s_stored.snapshot, s_stored.snapshot_bytes);
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(FromSnapshot(), "the library's own snapshot was not used");
  FUZZ_CHECK(Observe() == s_stored.expected, "the library's own snapshot differs from docs.json");
  lexora_cleanup();
  WipeScratch();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string snapshot(reinterpret_cast<const char *>(data) + 1, size - 1);
  if (mode == 1) ForgeChecksum(&snapshot);
  if (mode == 2) {
    std::string edited = s_stored.snapshot_bytes;
    const uint8_t *edit = data + 1;
    size_t left = size - 1;
    if (left >= 4) {
      uint32_t cut = Word(edit);
      if (cut != 0 && cut < edited.size()) edited.resize(cut);
      edit += 4;
      left -= 4;
    }
    for (; left >= 5 && !edited.empty(); edit += 5, left -= 5)
      edited[Word(edit) % edited.size()] ^= static_cast<char>(edit[4]);
    ForgeChecksum(&edited);
    snapshot = edited;
  }
  const bool forged = mode != 0 && snapshot != s_stored.snapshot_bytes;

  PlantStore();
  PlantFile(s_stored.snapshot, snapshot);
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_last_error()[0] == '\0', lexora_last_error());
  const bool used = FromSnapshot();
  s_checked = !used || !forged;
  Check("open");
  const std::string observed = Observe();
  if (!used || !forged)
    FUZZ_CHECK(observed == s_stored.expected,
               std::string(used ? "a snapshot used" : "a snapshot ignored") +
                   " gives other answers than docs.json:\n" + observed);

  // Whatever it was opened from, the index takes changes and survives a
  // restart with exactly its documents.
  FUZZ_CHECK(lexora_documents_add("a", R"({"id":"7","title":"hobbit seven"})") == 1,
             lexora_last_error());
  Check("add");
  const int deleted = lexora_document_delete("a", "1");
  FUZZ_CHECK(deleted == 0 || (used && forged), lexora_last_error());
  Check("delete");
  const std::string documents = Documents(*lxr_index_find("a"));
  lexora_cleanup();
  FUZZ_CHECK(lexora_init(s_stored.store.c_str()) == 0, lexora_last_error());
  // A forged snapshot's texts need not be UTF-8, and the docs.json written
  // from them then cannot be read back: only an index that was checked
  // must come back whole.
  if (s_checked) {
    FUZZ_CHECK(lexora_last_error()[0] == '\0', lexora_last_error());
    FUZZ_CHECK(Documents(*lxr_index_find("a")) == documents, "documents changed by a restart");
  }
  Check("restart");
  FUZZ_CHECK(IsJson(lexora_search("a", "hobbit seven", 0, 0), "obj"), "search after a restart");
  FUZZ_CHECK(lexora_documents_add("a", R"({"id":"8","body":"after the restart"})") == 1,
             lexora_last_error());
  Check("add after the restart");
  lexora_cleanup();
  WipeScratch();
  s_checked = true;
  return 0;
}
