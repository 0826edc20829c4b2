#include "fuzz_common.h"

#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "engine/engine.h"
#include "memory_fs.h"
#include "search/search.h"
#include "storage/fs.h"

namespace fs = std::filesystem;

namespace {

std::string s_scratch;
bool s_on_disk;

// Every fuzz execution keeps block maxima for terms of two postings or
// more, so that small indexes exercise them and their upkeep (the library's
// threshold is meant for large ones).
[[maybe_unused]] const bool kSmallBlockMaxima = (s_block_max_postings = 2, true);
// And the tables of the sorted terms (the starts of their byte pairs, the
// head runs and the quads) are kept for every index of two terms or more,
// so that the expansions read them and every change keeps them true.
[[maybe_unused]] const bool kSmallOrderTables =
    (s_pair_table_terms = 2, s_run_table_terms = 2, true);
// And every term with block maxima has its blocks' factors kept by its
// searches, until the index's room for them is full.
[[maybe_unused]] const bool kSmallBlockFactors = (s_block_factor_blocks = 1, true);

void RemoveScratch() {
  std::error_code ec;
  if (!s_scratch.empty()) fs::remove_all(s_scratch, ec);
}

}  // namespace

const std::string &FuzzScratch() {
  if (!s_scratch.empty()) return s_scratch;
  const char *disk = std::getenv("LEXORA_FUZZ_DISK");
  s_on_disk = disk != nullptr && *disk != '\0' && std::strcmp(disk, "0") != 0;
  if (!s_on_disk) {
    MemoryFsUse();
    s_scratch = "/lexora-fuzz";
    WipeScratch();
    return s_scratch;
  }
  std::string base;
  std::error_code ec;
  if (const char *env = std::getenv("LEXORA_SCRATCH_DIR"); env && *env)
    base = env;
  else if (fs::is_directory("/dev/shm", ec) && access("/dev/shm", W_OK) == 0)
    base = "/dev/shm";
  else
    base = fs::temp_directory_path().string();
  std::string tmpl = base + "/lexora-fuzz-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) FuzzFail("mkdtemp under " + base);
  s_scratch = tmpl;
  std::atexit(RemoveScratch);
  return s_scratch;
}

bool FuzzOnDisk() {
  FuzzScratch();
  return s_on_disk;
}

void WipeScratch() {
  const std::string &dir = FuzzScratch();
  if (!s_on_disk) {
    // Clearing the tree is a few frees: the root and the scratch directory
    // are all that stays.
    MemoryFsClear();
    FUZZ_CHECK(lxr_fs->mkdir(dir.c_str()) == 0, dir);
    return;
  }
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

void PlantFile(const std::string &path, const std::string &bytes) {
  if (!s_on_disk) {
    MemoryFsWrite(path, bytes);
    return;
  }
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

bool ReadBack(const std::string &path, std::string *bytes) {
  if (!s_on_disk) return MemoryFsRead(path, bytes);
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return false;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  *bytes = all.str();
  return true;
}

std::vector<std::string> DirectoryEntries(const std::string &dir) {
  if (!s_on_disk) return MemoryFsList(dir);
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::map<std::string, std::string> TreeUnder(const std::string &dir) {
  if (!s_on_disk) return MemoryFsTree(dir);
  std::map<std::string, std::string> tree;
  std::error_code ec;
  for (const auto &entry : fs::recursive_directory_iterator(dir, ec)) {
    std::string name = fs::relative(entry.path(), dir).string();
    std::string bytes;
    if (entry.is_directory())
      tree.emplace(name, "d");
    else if (ReadBack(entry.path().string(), &bytes))
      tree.emplace(name, "f" + bytes);
    else
      tree.emplace(name, "?");
  }
  return tree;
}

std::string Documents(const lxr_index &index) {
  std::string out;
  for (uint32_t s = 0; s < index.slot_count; ++s)
    if (index.slots[s].live)
      out += std::string(index.slots[s].id) + "=" + index.slots[s].raw + "\n";
  return out;
}

std::string Dictionary(const lxr_index &index) {
  std::string out;
  for (uint32_t s = 0; s < index.slot_count; ++s)
    if (index.slots[s].live) out += std::to_string(index.slots[s].token_count) + " ";
  out += "\n" + std::to_string(index.live_count) + " " + std::to_string(index.total_tokens) +
         " " + std::to_string(index.term_count) + " " + std::to_string(index.bucket_count) + "\n";
  for (uint32_t b = 0; b < index.bucket_count; ++b) {
    if (index.buckets[b] == nullptr) continue;
    out += std::to_string(b);
    for (const lxr_term *t = index.buckets[b]; t != nullptr; t = t->next) {
      out += " [" + std::string(t->text, t->length) + "]";
      // Only the fast engine keeps block maxima; the reference's picture
      // never says this.
      if (!lxr_block_max_holds(t, index.slots)) out += " block_max astray";
      for (uint32_t i = 0; i < t->posting_count; ++i) {
        const lxr_posting &p = t->postings[i];
        out += " " + std::string(index.slots[p.slot].id) + ":" + std::to_string(p.tf) + ":" +
               std::to_string(p.flags);
      }
    }
    out += "\n";
  }
  return out;
}

void FuzzFail(const std::string &what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

std::vector<std::string> SplitAtZero(const uint8_t *data, size_t size, size_t max) {
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && pieces.size() < max) {
      pieces.emplace_back();
      continue;
    }
    pieces.back().push_back(static_cast<char>(data[i]));
  }
  return pieces;
}

std::string WithoutTime(const std::string &result) {
  // The result's own member follows the hits, whose documents may hold a
  // member of that name too; inside the echoed query its quotes are
  // escaped. So it is the last occurrence.
  static const char key[] = "\"processingTimeMs\":";
  size_t at = result.rfind(key);
  if (at == std::string::npos) return result;
  size_t end = result.find_first_of(",}", at + sizeof key - 1);
  if (end == std::string::npos) return result;
  if (result[end] == ',') ++end;
  std::string out = result;
  out.erase(at, end - at);
  return out;
}

bool IsJson(const std::string &text, const char *kind) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool ok = std::string(kind) == "obj" ? yyjson_is_obj(root) : yyjson_is_arr(root);
  yyjson_doc_free(doc);
  return ok;
}
