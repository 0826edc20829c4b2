// Arbitrary bytes as a stored tree: the input, split at its zero bytes, is
// written as _indexes/list.json, a/meta.json and a/docs.json (a missing
// piece leaves its file absent), and the library is opened on it. Opening
// must succeed; every unusable file must be set aside byte for byte; nothing
// may be created outside the storage directory; every open index must work;
// and a document added to each must survive a restart, which then meets no
// unusable file.
#include <yyjson.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"

namespace fs = std::filesystem;

namespace {

const char *const kFiles[] = {"_indexes/list.json", "a/meta.json", "a/docs.json"};

std::string Slurp(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &scratch = FuzzScratch();
  WipeDirectory(scratch);
  const fs::path store = fs::path(scratch) / "s";
  std::vector<std::string> pieces = SplitAtZero(data, size, 3);
  for (size_t i = 0; i < pieces.size(); ++i) {
    fs::path path = store / kFiles[i];
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << pieces[i];
  }

  FUZZ_CHECK(lexora_init(store.c_str()) == 0, lexora_last_error());
  std::string error = lexora_last_error();
  // Each file is where it was with its bytes, or set aside with them.
  for (size_t i = 0; i < pieces.size(); ++i) {
    fs::path path = store / kFiles[i];
    fs::path aside = path.string() + ".corrupt-1";
    if (fs::exists(path)) {
      FUZZ_CHECK(Slurp(path) == pieces[i], path.string() + " changed");
    } else {
      FUZZ_CHECK(fs::exists(aside), path.string() + " vanished");
      FUZZ_CHECK(Slurp(aside) == pieces[i], aside.string() + " is not the file's bytes");
      FUZZ_CHECK(error.rfind("unreadable ", 0) == 0, error);
    }
  }
  std::vector<std::string> outside = DirectoryEntries(scratch);
  FUZZ_CHECK(outside.size() == 1 && outside[0] == "s", "created outside the storage directory");
  FUZZ_CHECK(CheckInvariants().empty(), CheckInvariants());

  std::vector<Listed> listed = ListedIndexes();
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
  FUZZ_CHECK(lexora_init(store.c_str()) == 0, lexora_last_error());
  // A restart meets no unusable file; it may only say again that it kept a
  // copy of a list or docs.json whose entries it cannot open (the file stays
  // as it was until the next rewrite of it).
  const std::string restart_error = lexora_last_error();
  FUZZ_CHECK(restart_error.empty() ||
                 restart_error.find(" entries not opened; the file is kept as ") !=
                     std::string::npos,
             "unusable files after the library rewrote them: " + restart_error);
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
  return 0;
}
