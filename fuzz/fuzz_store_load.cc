// Arbitrary bytes as a stored tree: the input, split at its zero bytes, is
// written as _indexes/list.json, a/meta.json and a/docs.json (a missing
// piece leaves its file absent), and the library is opened on it. Opening
// must succeed; every unusable file must be set aside byte for byte; nothing
// may be created outside the storage directory; every open index must work;
// and a document added to each must survive a restart, which then meets no
// unusable file, and writes nothing but snapshots (a cache). An index "a" that did not open is
// created, which must set its directory's files aside byte for byte. The
// restart's only message may be the first start's, when entries of the
// list (which no change rewrote) still cannot be opened, and its copy of
// the list is the one already kept.
#include <yyjson.h>

#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"
#include "storage/storage.h"

namespace {

const char *const kFiles[] = {"_indexes/list.json", "a/meta.json", "a/docs.json"};

struct Listed {
  std::string name;
  std::string primary_key;
};

std::vector<Listed> ListedIndexes() {
  std::string list = lexora_indexes_list_json();
  FUZZ_CHECK(IsJson(list, "arr"), list);
  std::vector<Listed> out;
  yyjson_doc *doc = yyjson_read(list.data(), list.size(), 0);
  size_t i, n;
  yyjson_val *entry;
  yyjson_arr_foreach(yyjson_doc_get_root(doc), i, n, entry) {
    out.push_back({yyjson_get_str(yyjson_obj_get(entry, "name")),
                   yyjson_get_str(yyjson_obj_get(entry, "primary_key"))});
  }
  yyjson_doc_free(doc);
  return out;
}

// {"<primary key>":"probe","title":"probe text"}, escaped by the writer.
std::string ProbeDocument(const std::string &primary_key) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add(root, yyjson_mut_strcpy(doc, primary_key.c_str()), yyjson_mut_str(doc, "probe"));
  yyjson_mut_obj_add_str(doc, root, "title", "probe text");
  char *text = yyjson_mut_write(doc, 0, nullptr);
  std::string out = text ? text : "";
  free(text);
  yyjson_mut_doc_free(doc);
  return out;
}

// Of "<list path>: N entries not opened; the file is kept as <copy>": N,
// and the copy's path. A restart may open more entries than the first start
// (a second record of one name, whose meta.json the first record's start had
// set aside), never fewer.
unsigned long SkippedCount(const std::string &note, const std::string &list_note) {
  return std::strtoul(note.c_str() + list_note.size(), nullptr, 10);
}

std::string KeptCopy(const std::string &note) {
  size_t at = note.rfind(" kept as ");
  return at == std::string::npos ? "" : note.substr(at);
}

// The tree without the indexes' snapshots: a cache, which any start may
// write again.
std::map<std::string, std::string> WithoutSnapshots(std::map<std::string, std::string> tree) {
  for (auto it = tree.begin(); it != tree.end();) {
    const std::string &name = it->first;
    size_t slash = name.rfind('/');
    bool snapshot = name.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                                 LXR_SNAPSHOT_FILE) == 0;
    it = snapshot ? tree.erase(it) : std::next(it);
  }
  return tree;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &scratch = FuzzScratch();
  WipeScratch();
  const std::string store = scratch + "/s";
  std::vector<std::string> pieces = SplitAtZero(data, size, 3);
  for (size_t i = 0; i < pieces.size(); ++i) PlantFile(store + "/" + kFiles[i], pieces[i]);

  FUZZ_CHECK(lexora_init(store.c_str()) == 0, lexora_last_error());
  std::string error = lexora_last_error();
  // Each file is where it was with its bytes, or set aside with them.
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string path = store + "/" + kFiles[i];
    std::string aside = path + ".corrupt-1";
    std::string bytes;
    if (ReadBack(path, &bytes)) {
      FUZZ_CHECK(bytes == pieces[i], path + " changed");
    } else {
      FUZZ_CHECK(ReadBack(aside, &bytes), path + " vanished");
      FUZZ_CHECK(bytes == pieces[i], aside + " is not the file's bytes");
      // Said, unless a copy kept of a file with skipped entries was said later.
      FUZZ_CHECK(error.rfind("unreadable ", 0) == 0 ||
                     error.find(" entries not opened") != std::string::npos,
                 error);
    }
  }
  std::vector<std::string> outside = DirectoryEntries(scratch);
  FUZZ_CHECK(outside.size() == 1 && outside[0] == "s", "created outside the storage directory");
  FUZZ_CHECK(CheckInvariants().empty(), CheckInvariants());

  // An index "a" that is not open: files in its directory belong to no
  // listed index, and creating it sets them aside byte for byte.
  std::vector<Listed> listed = ListedIndexes();
  bool created = false;
  if (std::string(lexora_index_stats_json("a")) == "null") {
    FUZZ_CHECK(lexora_index_create("a", nullptr) == 0, lexora_last_error());
    created = true;
    for (size_t i = 1; i < pieces.size(); ++i) {
      std::string bytes;
      std::string aside = store + "/" + kFiles[i] + ".orphan-1";
      FUZZ_CHECK(ReadBack(aside, &bytes) && bytes == pieces[i], aside + " is not the file's bytes");
    }
    FUZZ_CHECK(CheckInvariants().empty(), CheckInvariants());
    listed = ListedIndexes();
  }
  for (const Listed &index : listed) {
    const char *name = index.name.c_str();
    FUZZ_CHECK(IsJson(lexora_index_stats_json(name), "obj"), name);
    std::string result = lexora_search(name, "probe text a", 3, 0);
    FUZZ_CHECK(IsJson(result, "obj"), result);
    // The first of several records of one name takes every change.
    if (lexora_document_get(name, "probe") == nullptr) {
      FUZZ_CHECK(lexora_documents_add(name, ProbeDocument(index.primary_key).c_str()) == 1,
                 lexora_last_error());
    }
    FUZZ_CHECK(CheckInvariants().empty(), CheckInvariants());
  }

  lexora_cleanup();
  // The list is rewritten by no change here unless "a" was created: entries
  // of it that could not be opened are skipped again and said again, with
  // the copy of the list already kept. Every other file was rewritten.
  const std::string list_note = store + "/" + kFiles[0] + ": ";
  const bool list_said = !created && error.rfind(list_note, 0) == 0;
  const std::map<std::string, std::string> tree = WithoutSnapshots(TreeUnder(scratch));
  FUZZ_CHECK(lexora_init(store.c_str()) == 0, lexora_last_error());
  const std::string again_error = lexora_last_error();
  FUZZ_CHECK(again_error.empty() ||
                 (list_said && again_error.rfind(list_note, 0) == 0 &&
                  SkippedCount(again_error, list_note) <= SkippedCount(error, list_note) &&
                  KeptCopy(again_error) == KeptCopy(error)),
             "unusable files after the library rewrote them: " + again_error +
                 (list_said ? " (first start: " + error + ")" : ""));
  FUZZ_CHECK(WithoutSnapshots(TreeUnder(scratch)) == tree, "a restart changed the files");
  std::vector<Listed> again = ListedIndexes();
  for (const Listed &index : listed) {
    // A name the loader cuts to 255 bytes is written under the cut name and
    // read back under the whole one; such lists are never written by the
    // library itself.
    if (index.name.size() >= 255) continue;
    bool found = false;
    for (const Listed &other : again) found |= other.name == index.name;
    FUZZ_CHECK(found, "index '" + index.name + "' lost by a restart");
    FUZZ_CHECK(lexora_document_get(index.name.c_str(), "probe") != nullptr,
               "probe of '" + index.name + "' lost by a restart: " + lexora_last_error());
  }
  lexora_cleanup();
  WipeScratch();  // the files it began with, for libFuzzer's count of allocations
  return 0;
}
