// The soak: a seeded random mix of every operation over several indexes,
// with restarts, checked after every step against a plain model of what each
// index must hold. LEXORA_SOAK_STEPS scales the run (scripts/soak.sh runs a
// long one) and LEXORA_SOAK_SEED picks the sequence; a failure names both
// and the step, so that it can be replayed.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "api/api.h"
#include "engine/engine.h"
#include "lexora.h"
#include "reliability_util.h"

namespace {

struct ModelIndex {
  std::string name;
  std::string primary_key;
  std::map<std::string, std::string> docs;  // id -> stored text
  std::set<std::string> deleted;            // ids deleted since the last start
};

const char *const kWords[] = {"alpha", "alps",   "alpine", "beta",   "better", "bet",
                              "gamma", "gammon", "delta",  "deltas", "echo",   "eco",
                              "fox",   "foxes",  "red",    "read",   "hobbit", "habit",
                              "river", "rover",  "zeta",   "zen",    "ünïcode", "кот"};

uint64_t EnvNumber(const char *name, uint64_t fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

class Soak : public ::testing::Test {
 protected:
  void TearDown() override { lexora_cleanup(); }

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }
  ModelIndex *Find(const std::string &name) {
    for (ModelIndex &m : model_)
      if (m.name == name) return &m;
    return nullptr;
  }

  std::string Words(size_t max) {
    std::string out;
    for (size_t i = 0, n = Pick(max + 1); i < n; ++i)
      out += (i ? " " : "") + std::string(kWords[Pick(std::size(kWords))]);
    return out;
  }
  // A document in the serializer's own compact form, so that its stored
  // text is exactly this text.
  std::string Document(const ModelIndex &index, std::string *id) {
    std::string key = "\"" + index.primary_key + "\":";
    std::string member;
    if (Chance(20)) {
      *id = std::to_string(Pick(12));
      member = key + *id;
    } else {
      *id = "d" + std::to_string(Pick(40));
      member = key + "\"" + *id + "\"";
    }
    std::string text = "{";
    if (Chance(50)) text += member + ",";
    text += "\"title\":\"" + Words(3) + "\"";
    if (Chance(70)) text += ",\"body\":\"" + Words(8) + "\"";
    if (Chance(20)) text += ",\"tags\":[\"" + Words(1) + "\",3,true]";
    if (Chance(10)) text += ",\"meta\":{\"x\":\"objects give no tokens\"}";
    if (text.find(member) == std::string::npos) text += "," + member;
    return text + "}";
  }

  void Step();
  void Check();
  void CheckSearch(const ModelIndex &index, const std::string &word);

  std::mt19937_64 rng_;
  std::vector<ModelIndex> model_;  // in registry order
  ScratchDir dir_;
  int restarts_ = 0;
  int searches_checked_ = 0;  // searches whose hits the model fixed
};

void Soak::Step() {
  const char *names[] = {"i0", "i1", "i2", "i3", "i4", "i5"};
  std::string name = names[Pick(std::size(names))];
  ModelIndex *index = Find(name);
  size_t roll = Pick(100);
  if (roll < 6) {  // create
    std::string key = Chance(50) ? "id" : "key";
    int rc = lexora_index_create(name.c_str(), key == "id" && Chance(50) ? nullptr : key.c_str());
    if (index) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(lexora_last_error(), "index '" + name + "' already exists");
    } else {
      EXPECT_EQ(rc, 0) << lexora_last_error();
      model_.push_back({name, key, {}, {}});
    }
  } else if (roll < 9) {  // delete the index
    int rc = lexora_index_delete(name.c_str());
    if (!index) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(lexora_last_error(), "index '" + name + "' not found");
    } else {
      EXPECT_EQ(rc, 0);
      size_t pos = static_cast<size_t>(index - model_.data());
      model_[pos] = model_.back();  // the last entry fills the gap
      model_.pop_back();
    }
  } else if (roll < 12) {  // restart
    lexora_cleanup();
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    EXPECT_STREQ(lexora_last_error(), "");
    for (ModelIndex &m : model_) m.deleted.clear();  // deleted ids are forgotten
    ++restarts_;
  } else if (!index) {
    EXPECT_EQ(lexora_documents_add(name.c_str(), "{}"), -1);
    EXPECT_EQ(lexora_last_error(), "index '" + name + "' not found");
  } else if (roll < 45) {  // add one or a batch
    bool batch = Chance(50);
    size_t n = batch ? Pick(6) : 1;
    std::string text = batch ? "[" : "";
    std::vector<std::pair<std::string, std::string>> docs;
    for (size_t i = 0; i < n; ++i) {
      std::string id;
      std::string doc = Document(*index, &id);
      docs.emplace_back(id, doc);
      text += (i ? "," : "") + doc;
    }
    if (batch) text += "]";
    int rc = lexora_documents_add(name.c_str(), text.c_str());
    EXPECT_EQ(rc, static_cast<int>(n)) << lexora_last_error() << "\n" << text;
    for (const auto &[id, doc] : docs) {
      index->docs[id] = doc;
      index->deleted.erase(id);
    }
  } else if (roll < 52) {  // an add that must fail whole
    std::string id;
    std::string good = Document(*index, &id);
    bool bad_json = Chance(50);
    std::string text = bad_json ? "[" + good + ",{" : "[" + good + ",{\"other\":1}]";
    EXPECT_EQ(lexora_documents_add(name.c_str(), text.c_str()), -1);
    EXPECT_EQ(lexora_last_error(), bad_json ? "invalid JSON in documents_add"
                                            : "document missing primary key '" +
                                                  index->primary_key + "'");
  } else if (roll < 70) {  // delete a document: live, deleted or absent
    std::string id = Chance(15) ? "nope" + std::to_string(Pick(3))
                     : !index->docs.empty() && Chance(80)
                         ? std::next(index->docs.begin(), static_cast<long>(Pick(index->docs.size())))->first
                         : "d" + std::to_string(Pick(40));
    int rc = lexora_document_delete(name.c_str(), id.c_str());
    if (index->docs.count(id) || index->deleted.count(id)) {
      EXPECT_EQ(rc, 0) << lexora_last_error();
      index->docs.erase(id);
      index->deleted.insert(id);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(lexora_last_error(), "document '" + id + "' not found");
    }
  } else {  // search
    CheckSearch(*index, kWords[Pick(std::size(kWords))]);
  }
}

// A word that is a term finds exactly the documents holding it, and both
// engines give the same text.
void Soak::CheckSearch(const ModelIndex &index, const std::string &word) {
  // Searching changes nothing, so the engine may be switched for one.
  const lxr_engine engine = s_engine;
  s_engine = LXR_ENGINE_FAST;
  const std::string fast_text = lexora_search(index.name.c_str(), word.c_str(), 0, 0);
  std::string fast = WithoutTiming(fast_text);
  s_engine = LXR_ENGINE_REFERENCE;
  std::string reference = WithoutTiming(lexora_search(index.name.c_str(), word.c_str(), 0, 0));
  s_engine = engine;
  EXPECT_EQ(fast, reference) << word;
  std::set<std::string> holding;
  for (const auto &[id, text] : index.docs) {
    // The words are whole tokens of the texts; "bet" is no part of "beta".
    for (const char *sep : {"\"", " "})
      for (const char *end : {"\"", " "})
        if (text.find(sep + word + end) != std::string::npos) holding.insert(id);
  }
  if (holding.empty()) return;  // prefix and typo matches: not modelled
  ++searches_checked_;
  yyjson_doc *doc = yyjson_read(fast_text.data(), fast_text.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  std::set<std::string> found;
  size_t i, n;
  yyjson_val *hit;
  yyjson_arr_foreach(yyjson_obj_get(root, "hits"), i, n, hit) {
    yyjson_val *key = yyjson_obj_get(hit, index.primary_key.c_str());
    found.insert(yyjson_is_str(key) ? yyjson_get_str(key)
                                    : std::to_string(yyjson_get_int(key)));
  }
  EXPECT_EQ(yyjson_get_uint(yyjson_obj_get(root, "totalHits")), holding.size()) << word;
  yyjson_doc_free(doc);
  EXPECT_EQ(found, holding) << word;
}

void Soak::Check() {
  std::string list = "[";
  for (const ModelIndex &m : model_)
    list += std::string(list.size() > 1 ? "," : "") + "{\"name\":\"" + m.name +
            "\",\"primary_key\":\"" + m.primary_key + "\"}";
  EXPECT_EQ(lexora_indexes_list_json(), list + "]");
  for (const ModelIndex &m : model_) {
    std::string stats = lexora_index_stats_json(m.name.c_str());
    EXPECT_NE(stats.find("\"document_count\":" + std::to_string(m.docs.size()) + ","),
              std::string::npos)
        << stats;
    for (const auto &[id, text] : m.docs) {
      const char *got = lexora_document_get(m.name.c_str(), id.c_str());
      EXPECT_EQ(got ? got : lexora_last_error(), text) << m.name << "/" << id;
    }
    for (const std::string &id : m.deleted) {
      EXPECT_EQ(lexora_document_get(m.name.c_str(), id.c_str()), nullptr);
      EXPECT_EQ(lexora_last_error(), "document '" + id + "' deleted");
    }
  }
  EXPECT_EQ(CheckInvariants(), "");
}

TEST_F(Soak, RandomOperationsMatchTheModel) {
  const uint64_t seed = EnvNumber("LEXORA_SOAK_SEED", 20240601);
  const uint64_t steps = EnvNumber("LEXORA_SOAK_STEPS", 4000);
  rng_.seed(seed);
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  for (uint64_t step = 0; step < steps; ++step) {
    SCOPED_TRACE("LEXORA_SOAK_SEED=" + std::to_string(seed) + ", step " + std::to_string(step));
    Step();
    Check();
    if (HasFailure()) break;  // the first divergence is the one to read
  }
  // The last state survives a restart whole.
  lexora_cleanup();
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  for (ModelIndex &m : model_) m.deleted.clear();
  Check();
  size_t docs = 0;
  for (const ModelIndex &m : model_) docs += m.docs.size();
  std::printf("[ soak ] seed %llu: %llu steps, %d restarts, %d searches with modelled hits, "
              "%zu indexes with %zu documents at the end\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(steps),
              restarts_, searches_checked_, model_.size(), docs);
}

}  // namespace
