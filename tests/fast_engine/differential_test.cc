// The same seeded workload through the public interface on the reference and
// on the fast engine must give the same result texts, error texts and stored
// files at every step. LEXORA_DIFF_STEPS raises the length of the run. And
// on larger indexes, every class of query with windows at the edges of ties,
// deep offsets and no limit must give the same result text on both engines,
// under every tuning of the fast engine's search.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fast_engine/dictionary_dump.h"
#include "lexora.h"
#include "search/fast_search_util.h"
#include "support/test_support.h"

namespace {

std::string Tree(const std::string &root) {
  std::vector<std::string> files;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(root))
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::string out;
  for (const auto &f : files) out += f.substr(root.size()) + "=" + ReadFile(f) + "\n";
  return out;
}

// Runs the workload and returns everything it observed, one entry per step.
std::vector<std::string> RunWorkload(bool reference, uint32_t seed, int steps) {
  s_engine = reference ? LXR_ENGINE_REFERENCE : LXR_ENGINE_FAST;
  TempDir dir;
  std::vector<std::string> seen;
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> words = {
      "red", "fox", "jumps", "over", "lazy", "dog", "search", "searching", "engine",
      "tests", "testing", "text", "toast", "école", "привет", "東京", "alpha", "beta",
      "gamma", "delta", "hobbit", "hobbits", "hole", "ring", "rings", "lord", "dune",
      // Texts that every writer must escape the same way.
      "q\\\"uote", "back\\\\slash", "ctl\\u0001x", "new\\nline", "tab\\tbed", "del\x7f"};
  auto phrase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? " " : "") + words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
    return s;
  };
  auto document = [&](int id) {
    // Ids are strings, numbers, or strings with a control byte and a quote.
    std::string id_text = pick(3) ? "\"k" + std::to_string(id) + "\""
                          : pick(2) ? std::to_string(id)
                                    : "\"c\\u001f\\\"" + std::to_string(id) + "\"";
    std::string members[] = {"\"id\":" + id_text,
                             "\"title\":\"" + phrase(1 + pick(3)) + "\"",
                             "\"body\":\"" + phrase(pick(12)) + "\"",
                             "\"tags\":[\"" + phrase(2) + "\"," + std::to_string(pick(100)) + "]",
                             "\"n\":" + std::to_string(pick(1000)) + ".5"};
    std::string out = "{";
    for (int i = 0; i < 5; ++i)
      if (i < 2 || pick(2)) out += (out.size() > 1 ? "," : "") + members[(i + pick(2)) % 5];
    return out + "}";
  };
  const char *indexes[] = {"books", "notes", "wiki"};
  EXPECT_EQ(lexora_init(dir.path().c_str()), 0);
  for (const char *name : indexes) lexora_index_create(name, nullptr);
  for (int step = 0; step < steps; ++step) {
    const char *index = indexes[pick(3)];
    std::string out;
    int op = pick(100);
    if (op < 30) {
      std::string batch = "[";
      for (int i = pick(6); i >= 0; --i) batch += document(pick(60)) + (i ? "," : "");
      batch += "]";
      if (pick(20) == 0) batch = "[{\"title\":\"no id\"}]";
      int rc = lexora_documents_add(index, batch.c_str());
      out = "add " + std::to_string(rc) + (rc < 0 ? lexora_last_error() : "");
    } else if (op < 40) {
      std::string id = pick(2) ? "k" + std::to_string(pick(60)) : std::to_string(pick(60));
      int rc = lexora_document_delete(index, id.c_str());
      out = "delete " + std::to_string(rc) + (rc < 0 ? lexora_last_error() : "");
    } else if (op < 50) {
      std::string id = "k" + std::to_string(pick(60));
      const char *doc = lexora_document_get(index, id.c_str());
      out = std::string("get ") + (doc ? doc : lexora_last_error());
    } else if (op < 90) {
      std::string query;
      switch (pick(4)) {
        case 0: query = phrase(1 + pick(3)); break;
        case 1: query = words[static_cast<size_t>(pick(static_cast<int>(words.size())))].substr(0, 2 + pick(3)); break;
        case 2: {
          query = words[static_cast<size_t>(pick(static_cast<int>(words.size())))];
          query[static_cast<size_t>(pick(static_cast<int>(query.size())))] = 'x';
          break;
        }
        default: query = phrase(2) + " " + words[3].substr(0, 3); break;
      }
      out = "search " + WithoutTiming(lexora_search(index, query.c_str(), pick(4), pick(3)));
    } else if (op < 95) {
      out = std::string("stats ") + lexora_index_stats_json(index) + lexora_indexes_list_json();
    } else {
      lexora_cleanup();
      EXPECT_EQ(lexora_init(dir.path().c_str()), 0);
      out = std::string("restart ") + lexora_last_error();
    }
    seen.push_back(out + "\n" + Tree(dir.path()));
  }
  lexora_cleanup();
  return seen;
}

class Differential : public FastEngineTest {};

TEST_F(Differential, FastEngineMatchesTheReference) {
  int steps = 300;
  if (const char *env = std::getenv("LEXORA_DIFF_STEPS")) steps = std::atoi(env);
  for (uint32_t seed : {1u, 2u}) {
    std::vector<std::string> ref = RunWorkload(true, seed, steps);
    std::vector<std::string> fast = RunWorkload(false, seed, steps);
    ASSERT_EQ(ref.size(), fast.size());
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_EQ(fast[i], ref[i]) << "seed " << seed << " step " << i;
  }
}

// Windows (limit, offset) over a ranking of `hits` hits: the first ones,
// none, deep ones, past the end, and ending on both sides of each tie among
// the first ranks.
std::vector<std::pair<int, int>> Windows(const std::vector<lxr_hit> &ranking) {
  int n = static_cast<int>(ranking.size());
  std::vector<std::pair<int, int>> out = {{10, 0}, {0, 0},    {1, 0},     {3, 7},
                                          {10, 500}, {7, 3000}, {0, 4090}, {5000, 0},
                                          {2, n - 1}, {0, n},   {10, n + 3}};
  for (int i = 0; i + 1 < n && i < 60; ++i)
    if (ranking[static_cast<size_t>(i)].score == ranking[static_cast<size_t>(i) + 1].score) {
      out.push_back({i + 1, 0});
      out.push_back({1, i + 1});
      out.push_back({2, i});
    }
  return out;
}

TEST_F(Differential, SearchesOfEveryClassMatchTheReference) {
  TempDir dir;
  ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("s", nullptr), 0);
  SearchCorpus corpus(11);
  ASSERT_EQ(corpus.Load("s", 6000), "");
  std::vector<std::string> queries = corpus.Queries();
  int compared = 0;
  for (int round = 0; round < 2; ++round) {
    // The second round on the index as the start-up built it.
    if (round == 1) {
      lexora_cleanup();
      ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
    }
    const lxr_index *index = lxr_index_find("s");
    for (const std::string &query : queries) {
      std::vector<lxr_hit> ranking = ReferenceRanking(index, query);
      for (const auto &[limit, offset] : Windows(ranking)) {
        s_engine = LXR_ENGINE_REFERENCE;
        std::string reference = WithoutTiming(lexora_search("s", query.c_str(), limit, offset));
        s_engine = LXR_ENGINE_FAST;
        for (const Tuning &tuning : kTunings) {
          TuningScope scope(tuning);
          std::string fast = WithoutTiming(lexora_search("s", query.c_str(), limit, offset));
          ASSERT_EQ(fast, reference) << "query '" << query << "' limit " << limit << " offset "
                                     << offset << ", " << tuning.name;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 2000);
  lexora_cleanup();
}

}  // namespace
