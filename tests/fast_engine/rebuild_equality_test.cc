// The fast engine's incremental dictionary must be exactly the one a full
// rebuild makes from the same slots, chain order included, after every change:
// adds, replaces, deletes and re-adds, across the 768- and 1536-term growth
// points, and after a start-up load whose rebuild grew the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fast_engine/dictionary_dump.h"
#include "frame/alloc.h"

namespace {

class RebuildEquality : public FastEngineTest {};

class ExpansionEquality : public FastEngineTest {};

class RecordPair {
 public:
  RecordPair() : fast_(lxr_index_new("fast", nullptr)), ref_(lxr_index_new("ref", nullptr)) {}
  ~RecordPair() {
    lxr_index_free(fast_);
    lxr_index_free(ref_);
  }

  // Puts documents (id, raw) into both records as one change.
  void Put(const std::vector<std::pair<std::string, std::string>> &docs) {
    std::vector<lxr_slot_change> changes;
    for (const auto &[id, raw] : docs) {
      PutOne(ref_, id, raw, nullptr);
      lxr_slot_change change;
      PutOne(fast_, id, raw, &change);
      changes.push_back(change);
    }
    lxr_dictionary_rebuild_reference(ref_);
    lxr_dictionary_update(fast_, LXR_ENGINE_FAST, changes.data(), changes.size());
    lxr_slot_changes_release(fast_, changes.data(), changes.size());
  }

  void Delete(const std::string &id) {
    uint32_t slot = lxr_id_map_find(ref_, id.c_str());
    ASSERT_NE(slot, LXR_NO_SLOT);
    lxr_slot_change change;
    lxr_index_clear_slot(ref_, slot, &change);
    lxr_slot_changes_release(ref_, &change, 1);
    lxr_dictionary_rebuild_reference(ref_);
    lxr_index_clear_slot(fast_, slot, &change);
    lxr_dictionary_update(fast_, LXR_ENGINE_FAST, &change, 1);
    lxr_slot_changes_release(fast_, &change, 1);
  }

  void ExpectEqual(const std::string &where) {
    ASSERT_EQ(DumpDictionary(fast_), DumpDictionary(ref_)) << where;
    ASSERT_TRUE(fast_->fast_ready) << where;
    ASSERT_EQ(fast_->sorted_count, fast_->term_count) << where;
    for (uint32_t i = 1; i < fast_->sorted_count; ++i) {
      const lxr_term *a = fast_->sorted_terms[i - 1].term, *b = fast_->sorted_terms[i].term;
      ASSERT_LT(lxr_term_bytes_cmp(a->text, a->length, b->text, b->length), 0) << where;
      ASSERT_EQ(fast_->sorted_terms[i].head, lxr_head_of(b->text, b->length)) << where;
    }
    ASSERT_EQ(fast_->live_count, ref_->live_count) << where;
  }

  lxr_index *fast() { return fast_; }
  lxr_index *ref() { return ref_; }

 private:
  static uint32_t PutOne(lxr_index *index, const std::string &id, const std::string &raw,
                         lxr_slot_change *change_out) {
    EXPECT_TRUE(lxr_index_reserve(index, 1, 1));
    lxr_slot_change change;
    uint32_t slot = lxr_index_put_doc(index, lxr_strdup(id.c_str()), lxr_strdup(id.c_str()),
                                      lxr_strdup(raw.c_str()), raw.size(), &change);
    if (change_out)
      *change_out = change;
    else
      lxr_slot_changes_release(index, &change, 1);
    return slot;
  }

  lxr_index *fast_;
  lxr_index *ref_;
};

class Corpus {
 public:
  explicit Corpus(uint32_t seed, size_t vocabulary) : rng_(seed) {
    std::uniform_int_distribution<int> len(1, 8), letter(0, 25);
    while (words_.size() < vocabulary) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += static_cast<char>('a' + letter(rng_));
      words_.push_back(w);
    }
  }

  std::string Words(int count) {
    std::uniform_int_distribution<size_t> pick(0, words_.size() - 1);
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + words_[pick(rng_)];
    return out;
  }

  // A document of varied shape: title or name first or later, arrays,
  // numbers, an occasional unparsable text.
  std::string Document(const std::string &id) {
    std::uniform_int_distribution<int> shape(0, 9), count(0, 12);
    std::string id_member = "\"id\":\"" + id + "\"";
    switch (shape(rng_)) {
      case 0: return "{" + id_member + ",\"name\":\"" + Words(2) + "\",\"title\":\"" + Words(2) + "\"}";
      case 1: return "[\"" + Words(count(rng_)) + "\",\"" + Words(3) + "\"]";
      case 2: return "{" + id_member + ",\"tags\":[\"" + Words(2) + "\",7,\"" + Words(count(rng_)) + "\"]}";
      case 3: return "not json " + Words(2);
      default:
        return "{\"body\":\"" + Words(count(rng_)) + "\"," + id_member + ",\"title\":\"" +
               Words(1 + count(rng_) / 4) + "\",\"n\":" + std::to_string(count(rng_)) + "}";
    }
  }

  std::mt19937 &rng() { return rng_; }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

void RunSequence(uint32_t seed, int steps, size_t vocabulary) {
  RecordPair pair;
  Corpus corpus(seed, vocabulary);
  std::vector<std::string> live, deleted;
  int next_id = 0;
  std::uniform_int_distribution<int> op(0, 99);
  for (int step = 0; step < steps; ++step) {
    int o = op(corpus.rng());
    std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    auto pick = [&](std::vector<std::string> &from) {
      std::uniform_int_distribution<size_t> i(0, from.size() - 1);
      return i(corpus.rng());
    };
    if (o < 45 || live.empty()) {
      std::string id = "d" + std::to_string(next_id++);
      pair.Put({{id, corpus.Document(id)}});
      live.push_back(id);
    } else if (o < 65) {
      std::string id = live[pick(live)];
      pair.Put({{id, corpus.Document(id)}});
    } else if (o < 80) {
      size_t i = pick(live);
      pair.Delete(live[i]);
      deleted.push_back(live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    } else if (o < 90 && !deleted.empty()) {
      size_t i = pick(deleted);
      pair.Put({{deleted[i], corpus.Document(deleted[i])}});
      live.push_back(deleted[i]);
      deleted.erase(deleted.begin() + static_cast<long>(i));
    } else {
      // A batch: new ids, a replacement of an early document and a revival.
      std::vector<std::pair<std::string, std::string>> batch;
      for (int k = 0; k < 5; ++k) {
        std::string id = "d" + std::to_string(next_id++);
        batch.push_back({id, corpus.Document(id)});
        live.push_back(id);
      }
      batch.push_back({live.front(), corpus.Document(live.front())});
      if (!deleted.empty()) {
        batch.push_back({deleted.back(), corpus.Document(deleted.back())});
        live.push_back(deleted.back());
        deleted.pop_back();
      }
      pair.Put(batch);
    }
    pair.ExpectEqual(where);
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(pair.ref()->bucket_count, 4096u) << "the sequence must cross both growth points";
}

TEST_F(RebuildEquality, RandomSequencesCrossingGrowthPoints) {
  // LEXORA_EQUALITY_STEPS lengthens every sequence (scripts/differential.sh).
  int steps = 500;
  if (const char *env = std::getenv("LEXORA_EQUALITY_STEPS")) steps = std::atoi(env);
  for (uint32_t seed : {1u, 2u, 3u}) {
    RunSequence(seed, steps, 2600);
    if (HasFatalFailure()) return;
  }
}

// The fast engine reads the texts of short ASCII runs in a scan of its own;
// every other run takes the shared folding and cut. Runs of every kind,
// their edges and the cut at 255 bytes must count exactly as the
// reference counts them, through a change and through a build from scratch.
// (The build finds a term again by its first 16 bytes: runs sharing a
// beginning, on both sides of 8 and 16 bytes, recur across documents.)
TEST_F(RebuildEquality, TokensOfEveryKindCountAsTheReference) {
  const std::string a254(254, 'a'), a255(255, 'a'), b256(256, 'B'), c300(300, 'C');
  const std::vector<std::string> texts = {
      "Hello WORLD hello world HeLLo",
      "@at [bracket] `tick` {brace} AZ az _x_ 09 a9Z_",
      "\u00c4rger \u00c4RGER \u00e4rger ABC\u00c4def abc\u00e4DEF",
      "\u041f\u0420\u0418 \u043f\u0440\u0438 caf\u00e9\u00c9",
      a254 + " " + a255 + " " + b256 + " " + c300 + " " + std::string(255, 'A'),
      a254 + "\u00c4 " + a254 + "\u00c4x " + std::string(253, 'Q') + "\u00c4",
      "end" + a255,
      "abcdefg abcdefgh abcdefghi abcdefghijklmno abcdefghijklmnop abcdefghijklmnopq",
      "abcdefghijklmnopq abcdefghijklmnop abcdefghijklmno abcdefghi abcdefgh abcdefg x",
      "x",
  };
  RecordPair pair;
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string id = "T" + std::to_string(i);
    pair.Put({{id, "{\"id\":\"" + id + "\",\"title\":\"" + texts[i] + " t\",\"body\":\"" +
                       texts[(i + 1) % texts.size()] + "\"}"}});
    pair.ExpectEqual(id);
    if (HasFatalFailure()) return;
  }
  ASSERT_TRUE(lxr_dictionary_build(pair.fast(), LXR_ENGINE_FAST));
  pair.ExpectEqual("a build from scratch");
}

TEST_F(RebuildEquality, DeletingEveryDocumentEmptiesTheDictionary) {
  RecordPair pair;
  Corpus corpus(7, 300);
  for (int i = 0; i < 40; ++i) pair.Put({{"d" + std::to_string(i), corpus.Document("d" + std::to_string(i))}});
  for (int i = 0; i < 40; ++i) {
    pair.Delete("d" + std::to_string(i));
    pair.ExpectEqual("delete " + std::to_string(i));
  }
  EXPECT_EQ(pair.fast()->term_count, 0u);
  EXPECT_EQ(pair.fast()->total_tokens, 0u);
}

TEST_F(RebuildEquality, FirstChangeAfterAGrowingLoadUndoesTheReversal) {
  // A start-up load adds every document and rebuilds once; that rebuild grows
  // the table, so its chains are growth-shaped. The next change must give the
  // plain order that its own (non-growing) rebuild gives.
  Corpus corpus(11, 2000);
  lxr_index *fast = lxr_index_new("fast", nullptr);
  lxr_index *ref = lxr_index_new("ref", nullptr);
  for (int i = 0; i < 300; ++i) {
    std::string id = "d" + std::to_string(i), raw = corpus.Document(id);
    lxr_index_add_raw_doc(fast, id.c_str(), raw.c_str());
    lxr_index_add_raw_doc(ref, id.c_str(), raw.c_str());
  }
  lxr_dictionary_build(fast, LXR_ENGINE_FAST);
  lxr_dictionary_rebuild_reference(ref);
  ASSERT_TRUE(fast->chains_grown);
  ASSERT_EQ(DumpDictionary(fast), DumpDictionary(ref));
  lxr_index_add_raw_doc(ref, "extra", "{\"title\":\"zzz\"}");
  lxr_dictionary_rebuild_reference(ref);
  lxr_index_add_raw_doc(fast, "extra", "{\"title\":\"zzz\"}");
  uint32_t slot = lxr_id_map_find(fast, "extra");
  lxr_slot_change change = {slot, nullptr, 0, true, false, nullptr};
  lxr_dictionary_update(fast, LXR_ENGINE_FAST, &change, 1);
  EXPECT_FALSE(fast->chains_grown);
  EXPECT_EQ(DumpDictionary(fast), DumpDictionary(ref));
  lxr_index_free(fast);
  lxr_index_free(ref);
}

TEST_F(RebuildEquality, AllocationFailureFallsBackToTheFullRebuild) {
  Corpus corpus(5, 400);
  for (uint64_t n = 1;; ++n) {
    RecordPair pair;
    for (int i = 0; i < 30; ++i) pair.Put({{"d" + std::to_string(i), corpus.Document("d" + std::to_string(i))}});
    std::string raw = corpus.Document("d3");
    lxr_slot_change change;
    lxr_index_put_doc(pair.fast(), lxr_strdup("d3"), lxr_strdup("d3"), lxr_strdup(raw.c_str()),
                      raw.size(), &change);
    lxr_alloc_fail_at(n);
    lxr_dictionary_update(pair.fast(), LXR_ENGINE_FAST, &change, 1);
    bool injected = lxr_alloc_failures() > 0;
    lxr_alloc_fail_at(0);
    lxr_slot_changes_release(pair.fast(), &change, 1);
    if (!injected) return;
    // Whatever ran short, a later change brings back the exact dictionary.
    pair.Put({{"d3", raw}});
    pair.ExpectEqual("failure at allocation " + std::to_string(n));
    if (HasFatalFailure()) return;
  }
}

}  // namespace
