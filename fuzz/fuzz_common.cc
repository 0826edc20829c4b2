#include "fuzz_common.h"

#include <yyjson.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::string s_scratch;

void RemoveScratch() {
  std::error_code ec;
  if (!s_scratch.empty()) fs::remove_all(s_scratch, ec);
}

}  // namespace

const std::string &FuzzScratch() {
  if (!s_scratch.empty()) return s_scratch;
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

void WipeDirectory(const std::string &dir) {
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec)) fs::remove_all(entry.path(), ec);
}

std::vector<std::string> DirectoryEntries(const std::string &dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &entry : fs::directory_iterator(dir, ec))
    names.push_back(entry.path().filename().string());
  return names;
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
  static const char key[] = "\"processingTimeMs\":";
  size_t at = result.find(key);
  if (at == std::string::npos) return result;
  size_t end = result.find_first_of(",}", at + sizeof key - 1);
  if (end == std::string::npos) return result;
  if (result[end] == ',') ++end;
  return result.substr(0, at) + result.substr(end);
}

bool IsJson(const std::string &text, const char *kind) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool ok = std::string(kind) == "obj" ? yyjson_is_obj(root) : yyjson_is_arr(root);
  yyjson_doc_free(doc);
  return ok;
}
