/*
 * Builds, reads and compares library stores for the reliability tests. A test lays out a tree of
 * files with WriteTree, often the one PopulatedTree makes through the library, opens it and runs a
 * change, then takes the files with ReadTree and the visible state with Observe. Both come back as
 * plain values, so two moments compare with ==. The observers work on the library's one open
 * store, so it must be initialized before they run.
 */
#include "reliability_util.h"

#include <yyjson.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <unistd.h>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"

namespace fs = std::filesystem;

namespace {

// tmpfs makes fsync free; the suites flush thousands of files.
std::string ScratchBase() {
  // A variable set to empty text counts as unset.
  if (const char *base = std::getenv("LEXORA_SCRATCH_DIR"); base != nullptr && base[0] != '\0')
    return base;
  std::error_code ec;
  // With the error code, a failed lookup reads as false and does not throw.
  if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0) return "/dev/shm";
  return fs::temp_directory_path().string();
}

}  // namespace

ScratchDir::ScratchDir() {
  std::string tmpl = ScratchBase() + "/lexora-rel-XXXXXX";
  // mkdtemp writes the chosen name over the X's in tmpl itself, so path_ must copy it before tmpl
  // goes away.
  char *made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

FileSet ReadTree(const std::string &root) {
  FileSet files;
  std::error_code ec;
  // A root that can't be opened gives an empty set. Empty directories leave no trace in it either.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(it->path(), root).string()] = bytes.str();
  }
  return files;
}

void WriteTree(const std::string &root, const FileSet &files) {
  std::error_code ec;
  // Only the entries go, so root stays valid for the ScratchDir that owns it.
  for (const auto &entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
  for (const auto &[relative, bytes] : files) {
    fs::path path = fs::path(root) / relative;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

std::string Describe(const FileSet &files) {
  std::string out;
  for (const auto &[relative, bytes] : files) out += relative + " = " + bytes + "\n";
  return out;
}

const std::vector<std::string> kProbeIds = {"b1", "b2", "b3", "7",  "b5", "n1",
                                            "n2", "x1", "x2", "x3", "zz"};
const std::vector<std::string> kProbeQueries = {"hobbit", "hob",   "hobit",       "red fox",
                                                "searchng", "tests", "fox zzzz red", "",
                                                "zzzz"};

namespace {

std::vector<std::string> ListedNames() {
  std::vector<std::string> names;
  std::string list = lexora_indexes_list_json();
  yyjson_doc *doc = yyjson_read(list.data(), list.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  size_t i, n;
  yyjson_val *entry;
  yyjson_arr_foreach(root, i, n, entry) {
    // Copies the text, which belongs to doc and dies with it.
    names.emplace_back(yyjson_get_str(yyjson_obj_get(entry, "name")));
  }
  yyjson_doc_free(doc);
  return names;
}

}  // namespace

Observed Observe() {
  Observed o;
  o.list = lexora_indexes_list_json();
  for (const std::string &name : ListedNames()) {
    o.stats += std::string(lexora_index_stats_json(name.c_str())) + "\n";
    for (const std::string &id : kProbeIds) {
      const char *text = lexora_document_get(name.c_str(), id.c_str());
      // The error text keeps deleted and absent ids apart: a deleted b2 reads differently from zz,
      // which was never added. These failing gets also replace the last error, so a test must copy
      // that before observing.
      o.docs += name + "/" + id + ": " + (text ? text : "<" + std::string(lexora_last_error()) + ">") +
                "\n";
    }
    for (const std::string &query : kProbeQueries) {
      o.searches += WithoutTiming(lexora_search(name.c_str(), query.c_str(), 0, 0)) + "\n";
      o.searches += WithoutTiming(lexora_search(name.c_str(), query.c_str(), 2, 1)) + "\n";
    }
  }
  return o;
}

std::string DocumentCounts() {
  std::string out;
  for (const std::string &name : ListedNames()) {
    std::string stats = lexora_index_stats_json(name.c_str());
    size_t at = stats.find("\"document_count\":");
    // Cuts from the key up to the next comma, giving books:"document_count":5 for the populated
    // store.
    out += name + ":" + stats.substr(at, stats.find(',', at) - at) + "\n";
  }
  return out;
}

const FileSet &PopulatedTree() {
  // Built once, on the first call, which opens and closes the library itself, so no other store
  // may be in use then.
  static const FileSet tree = [] {
    ScratchDir dir;
    lexora_init(dir.path().c_str());
    lexora_index_create("books", nullptr);
    lexora_index_create("notes", "key");
    lexora_index_create("empty", nullptr);
    lexora_documents_add("books", R"([
      {"id":"b1","title":"The Hobbit","author":"Tolkien","year":1937,"tags":["fantasy","adventure"]},
      {"id":"b2","title":"Red Fox Tales","body":"a quick red fox jumps","rating":4.5},
      {"id":"b3","name":"Searching Testing","body":"tests of searching text","nested":{"x":"no"}},
      {"id":7,"title":"Numbers","body":"seven 7 sieben"}])");
    lexora_documents_add("books", R"({"id":"b5","body":"hobbit holes","flag":true,"none":null})");
    lexora_documents_add("notes", R"([{"key":"n1","text":"remember the milk"},
                                      {"key":"n2","text":"red paint for the fox fence"}])");
    // Read before the cleanup, which would add snapshots of the changed indexes.
    FileSet files = ReadTree(dir.path());
    lexora_cleanup();
    return files;
  }();
  return tree;
}

// Belongs right after the call under test, or a failure still pending could hit the checks that
// follow.
void InjectNothing() {
  lxr_alloc_fail_at(0);
  lxr_io_fail_at(LXR_IO_NONE, 0, 0);
}
