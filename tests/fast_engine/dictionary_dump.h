// A full textual picture of an index's dictionary: chains in order with
// every term's postings, and the counts. Two indexes have the same
// dictionary exactly when their dumps are equal.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "api/api.h"
#include "engine/engine.h"

inline std::string DumpDictionary(const lxr_index *index) {
  std::string out = "buckets=" + std::to_string(index->bucket_count) +
                    " terms=" + std::to_string(index->term_count) +
                    " total=" + std::to_string(index->total_tokens) + "\n";
  for (uint32_t s = 0; s < index->slot_count; ++s)
    out += "slot " + std::to_string(s) + " live=" + std::to_string(index->slots[s].live) +
           " tokens=" + std::to_string(index->slots[s].token_count) + "\n";
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    if (index->buckets[b] == nullptr) continue;
    out += "chain " + std::to_string(b) + ":";
    for (const lxr_term *t = index->buckets[b]; t; t = t->next) {
      out += " " + std::string(t->text, t->length) + "[df=" + std::to_string(t->posting_count) +
             " first=" + std::to_string(t->first_position);
      if (t->posting_count && t->first_slot != t->postings[0].slot) out += " first_slot astray";
      // Only the fast engine keeps block maxima; the reference's dump never
      // says this.
      if (!lxr_block_max_holds(t, index->slots)) out += " block_max astray";
      for (uint32_t p = 0; p < t->posting_count; ++p) {
        const lxr_posting &q = t->postings[p];
        out += " " + std::to_string(q.slot) + "/" + std::to_string(q.tf) + "/" +
               std::to_string(q.flags);
      }
      out += "]";
    }
    out += "\n";
  }
  return out;
}

// These tests compare the two engines themselves, whichever engine the rest
// of the binary runs on.
class FastEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = s_engine;
    s_engine = LXR_ENGINE_FAST;
  }
  void TearDown() override { s_engine = saved_; }

 private:
  lxr_engine saved_ = LXR_ENGINE_FAST;
};
