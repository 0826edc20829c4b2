#include "support/test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <cstdlib>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "search/search.h"

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "lexora-test-XXXXXX").string();
  char *made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string WithoutTiming(std::string result) {
  // The member follows the hits (which may hold the same key), so it is the
  // last occurrence.
  const std::string key = "\"processingTimeMs\":";
  size_t at = result.rfind(key);
  if (at == std::string::npos) return result;
  size_t from = at + key.size();
  size_t to = result.find(',', from);
  if (to == std::string::npos) return result;
  return result.replace(from, to - from, "0");
}

std::string RegistryText() {
  std::string out;
  for (uint32_t i = 0; i < s_index_count; ++i) {
    const lxr_index *index = s_indexes[i];
    out += std::string(index->name) + " pk=" + index->primary_key + "\n";
    for (uint32_t s = 0; s < index->slot_count; ++s)
      if (index->slots[s].live)
        out += std::string("  ") + index->slots[s].id + " " + index->slots[s].raw + "\n";
  }
  return out;
}

void WriteFile(const std::string &path, const std::string &content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string &path) { return std::filesystem::exists(path); }

// Every test keeps block maxima for terms of two postings or more, so that
// small indexes exercise them and their upkeep (the library's threshold is
// meant for large ones).
[[maybe_unused]] const bool kSmallBlockMaxima = (s_block_max_postings = 2, true);
// And the tables of the sorted terms (the starts of their byte pairs, the
// head runs and the quads) are kept for every index of two terms or more,
// so that the expansions read them and every change keeps them true.
[[maybe_unused]] const bool kSmallOrderTables =
    (s_pair_table_terms = 2, s_run_table_terms = 2, true);
// And every term with block maxima has its blocks' factors kept by its
// searches, until the index's room for them is full.
[[maybe_unused]] const bool kSmallBlockFactors = (s_block_factor_blocks = 1, true);

void LibraryTest::SetUp() { ASSERT_EQ(lexora_init(dir_.path().c_str()), 0) << lexora_last_error(); }

void LibraryTest::TearDown() { lexora_cleanup(); }

void LibraryTest::Restart() {
  lexora_cleanup();
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
}

std::string LibraryTest::Stats(const char *index) { return lexora_index_stats_json(index); }

std::string LibraryTest::Search(const char *index, const char *query, int limit, int offset) {
  return lexora_search(index, query, limit, offset);
}

int ForEachAllocationFailure(const std::function<void()> &op,
                             const std::function<void(bool injected)> &check) {
  int points = 0;
  for (uint64_t n = 1;; ++n) {
    lxr_alloc_fail_at(n);
    op();
    bool injected = lxr_alloc_failures() > 0;
    lxr_alloc_fail_at(0);
    check(injected);
    if (!injected) return points;
    ++points;
  }
}

namespace {

// LEXORA_TEST_ENGINE=reference runs a whole test binary on the reference
// engine, so that every test checks both engines.
struct EngineFromEnvironment {
  EngineFromEnvironment() {
    const char *engine = std::getenv("LEXORA_TEST_ENGINE");
    if (engine != nullptr && std::string(engine) == "reference") s_engine = LXR_ENGINE_REFERENCE;
  }
} s_engine_from_environment;

}  // namespace
