// The term dictionary: growth of the chain table with the exact chain order
// it leaves, lookups, postings with their growth and title flag, and clearing.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "frame/bytes.h"

namespace {

// Drives the term dictionary directly, without documents: terms enter through Add, are looked up
// through Find and receive postings one occurrence at a time. For chain order, ChainModel is given
// the same terms in the same sequence as the index, and the two tables are compared chain by
// chain. The remaining tests check lookups, text length, posting growth, title flags and clearing
// on an index of their own. Term pointers come from the index and are used only while its Record
// lives.
struct RecordDeleter {
  void operator()(lxr_index *index) const { lxr_index_free(index); }
};
using Record = std::unique_ptr<lxr_index, RecordDeleter>;

uint64_t Hash(const std::string &text) { return lxr_hash(text.data(), text.size()); }

// The tests pass only texts that are not in the table at that moment. The hash is supplied by the
// caller, so Add and Find must compute it alike.
lxr_term *Add(lxr_index *index, const std::string &text) {
  return lxr_term_add(index, text.data(), text.size(), Hash(text));
}

lxr_term *Find(const lxr_index *index, const std::string &text) {
  return lxr_term_find(index, text.data(), text.size(), Hash(text));
}

// The table as its rules predict it: chains listed head first; a new term
// goes to the head; a growth walks the old chains in ascending number, each
// from its head, pushing every term onto the head of its new chain.
class ChainModel {
 public:
  void Add(const std::string &text) {
    // Tested before the push, so the term that crosses three quarters is already placed in the
    // larger table: with 1024 chains the limit is 768, and term 769 triggers the growth.
    if (count_ + 1 > chains_.size() * 3 / 4) Grow();
    Push(chains_, text);
    ++count_;
  }
  const std::vector<std::vector<std::string>> &chains() const { return chains_; }

 private:
  static void Push(std::vector<std::vector<std::string>> &chains, const std::string &text) {
    auto &chain = chains[Hash(text) % chains.size()];
    chain.insert(chain.begin(), text);
  }
  // Because the count doubles, a term of old chain b lands in b or in b plus the old count. Terms
  // that stay together come out reversed: a chain y, x is pushed as y, then x, and reads x, y
  // afterwards.
  void Grow() {
    std::vector<std::vector<std::string>> grown(chains_.size() * 2);
    for (const auto &chain : chains_)
      for (const std::string &text : chain) Push(grown, text);
    chains_.swap(grown);
  }

  // Must start at the chain count of a new index, or both the growth points and the chain numbers
  // would differ.
  std::vector<std::vector<std::string>> chains_ = std::vector<std::vector<std::string>>(1024);
  size_t count_ = 0;
};

void ExpectChainsAsModel(const lxr_index *index, const ChainModel &model) {
  // Comes first because the loop uses the index's chain numbers on the model. A failed ASSERT
  // leaves only this helper, and the calling test goes on.
  ASSERT_EQ(index->bucket_count, model.chains().size());
  size_t multi_term_chains = 0;
  for (uint32_t b = 0; b < index->bucket_count; ++b) {
    std::vector<std::string> chain;
    for (const lxr_term *t = index->buckets[b]; t; t = t->next) chain.emplace_back(t->text, t->length);
    ASSERT_EQ(chain, model.chains()[b]) << "chain " << b;
    multi_term_chains += chain.size() > 1;
  }
  // Make sure the comparison covered chains where order can go wrong.
  EXPECT_GT(multi_term_chains, 10u);
}

TEST(TermTable, GrowsAt769thAnd1537thTermKeepingChainOrder) {
  Record index(lxr_index_new("t", nullptr));
  ChainModel model;
  for (int n = 1; n <= 1600; ++n) {
    std::string text = "term" + std::to_string(n);
    ASSERT_EQ(Find(index.get(), text), nullptr);
    lxr_term *term = Add(index.get(), text);
    ASSERT_NE(term, nullptr);
    model.Add(text);
    // 768 and 1536 are three quarters of 1024 and 2048, and the term that goes over them finds the
    // table already doubled.
    uint32_t expected = n <= 768 ? 1024 : n <= 1536 ? 2048 : 4096;
    ASSERT_EQ(index->bucket_count, expected) << "after term " << n;
    ASSERT_EQ(index->term_count, static_cast<uint32_t>(n));
    // The full comparison runs on both sides of each growth and once at the end.
    if (n == 768 || n == 769 || n == 1536 || n == 1537 || n == 1600) {
      SCOPED_TRACE("after term " + std::to_string(n));
      ExpectChainsAsModel(index.get(), model);
    }
  }
  // After two growths every term must still be reachable, with its hash unchanged.
  for (int n = 1; n <= 1600; ++n) {
    std::string text = "term" + std::to_string(n);
    lxr_term *term = Find(index.get(), text);
    ASSERT_NE(term, nullptr) << text;
    EXPECT_EQ(term->hash, Hash(text));
    // Built without a length, so this also needs the stored text to end in a zero byte.
    EXPECT_EQ(std::string(term->text), text);
  }
}

TEST(TermTable, NewTermIsEmptyAndLookupsNeedHashLengthAndBytes) {
  Record index(lxr_index_new("t", nullptr));
  lxr_term *fox = Add(index.get(), "fox");
  ASSERT_NE(fox, nullptr);
  EXPECT_EQ(fox->length, 3u);
  EXPECT_EQ(fox->posting_count + fox->posting_count + fox->posting_capacity, 0u);
  EXPECT_EQ(fox->postings, nullptr);
  EXPECT_EQ(Find(index.get(), "fox"), fox);
  // Adding 1024 leaves the remainder by 1024 chains unchanged, so the walk does meet "fox", and
  // only the comparison of the full hash can reject it.
  EXPECT_EQ(lxr_term_find(index.get(), "fox", 3, Hash("fox") + 1024), nullptr);  // same chain
  // Here the hash is right and the length wrong; in the next check hash and length are right and
  // one byte differs.
  EXPECT_EQ(lxr_term_find(index.get(), "fox", 2, Hash("fox")), nullptr);
  EXPECT_EQ(lxr_term_find(index.get(), "fix", 3, Hash("fox")), nullptr);
  EXPECT_EQ(Find(index.get(), "Fox"), nullptr);
}

// The tables compare texts of up to 16 bytes in overlapping words: at every
// length, a difference at any one position must be seen, and equal runs
// must compare equal from any alignment.
TEST(TermTable, ShortRunsCompareByEveryByte) {
  const std::string base = "abcdefghijklmnopqrstuvwxyz0123456789";
  // Runs from the empty one, which must compare equal, to lengths beyond 16.
  for (size_t n = 0; n <= 24; ++n) {
    for (size_t offset : {0, 1, 3}) {
      std::string x = base.substr(offset, n), y = x;
      EXPECT_TRUE(lxr_bytes_equal(x.data(), y.data(), n)) << n << "/" << offset;
      for (size_t i = 0; i < n; ++i) {
        std::string z = x;
        // Flips a single bit, so position i is the only place where the two texts differ.
        z[i] = static_cast<char>(z[i] ^ 0x20);
        EXPECT_FALSE(lxr_bytes_equal(x.data(), z.data(), n)) << n << " at " << i;
      }
    }
  }
}

TEST(TermTable, TextIsCutAt255Bytes) {
  Record index(lxr_index_new("t", nullptr));
  const std::string exact(255, 'e');
  lxr_term *term = Add(index.get(), exact);
  ASSERT_NE(term, nullptr);
  EXPECT_EQ(term->length, 255u);
  EXPECT_EQ(Find(index.get(), exact), term);

  const std::string longer(300, 'l');
  // The hash covers all 300 bytes although 255 are stored, so the test looks at the returned term
  // instead of searching for it.
  lxr_term *cut = lxr_term_add(index.get(), longer.data(), longer.size(), Hash(longer));
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->length, 255u);
  EXPECT_EQ(std::string(cut->text), std::string(255, 'l'));
}

TEST(Postings, GrowFrom8To16To32InSlotOrder) {
  Record index(lxr_index_new("p", nullptr));
  lxr_term *term = Add(index.get(), "common");
  for (uint32_t slot = 0; slot < 17; ++slot) {
    ASSERT_TRUE(lxr_term_add_occurrence(term, slot, false));
    // The first posting brings room for 8. Slot 8 is the ninth posting and doubles it to 16, and
    // slot 16, the seventeenth, doubles it to 32.
    uint32_t expected = slot < 8 ? 8 : slot < 16 ? 16 : 32;
    EXPECT_EQ(term->posting_capacity, expected) << "after posting " << slot + 1;
  }
  ASSERT_EQ(term->posting_count, 17u);
  // Postings written before each growth must have been carried over unchanged.
  for (uint32_t i = 0; i < 17; ++i) {
    EXPECT_EQ(term->postings[i].slot, i);
    EXPECT_EQ(term->postings[i].tf, 1u);
    EXPECT_EQ(term->postings[i].flags, 0u);
  }
}

TEST(Postings, TitleFlagMarksThePostingWhateverTheOrder) {
  struct Case {
    // One entry for each occurrence of the word in slot 5, in the order they are added.
    std::vector<bool> in_title;
    uint32_t flags;
  };
  const std::vector<Case> cases = {
      {{false}, 0},
      {{true}, LXR_POSTING_TITLE},
      {{false, true}, LXR_POSTING_TITLE},
      {{true, false}, LXR_POSTING_TITLE},
      {{true, true, true}, LXR_POSTING_TITLE},
      {{false, false, false}, 0},
  };
  for (const Case &c : cases) {
    Record index(lxr_index_new("p", nullptr));
    lxr_term *term = Add(index.get(), "w");
    ASSERT_TRUE(lxr_term_add_occurrence(term, 0, false));  // an earlier document
    // Repeated occurrences in the same slot share one posting: false then true gives tf 2 with the
    // title flag set.
    for (bool title : c.in_title) ASSERT_TRUE(lxr_term_add_occurrence(term, 5, title));
    ASSERT_EQ(term->posting_count, 2u);
    // A title occurrence in slot 5 must not mark the earlier document.
    EXPECT_EQ(term->postings[0].flags, 0u);
    EXPECT_EQ(term->postings[1].slot, 5u);
    EXPECT_EQ(term->postings[1].tf, c.in_title.size());
    EXPECT_EQ(term->postings[1].flags, c.flags);
  }
}

TEST(TermTable, ClearKeepsTheGrownChainCount) {
  Record index(lxr_index_new("c", nullptr));
  for (int n = 0; n < 800; ++n) {
    lxr_term *term = Add(index.get(), "w" + std::to_string(n));
    // Nine postings take each term's array past its first capacity of 8, so clearing has to deal
    // with grown arrays too.
    for (uint32_t slot = 0; slot < 9; ++slot)
      ASSERT_TRUE(lxr_term_add_occurrence(term, slot, slot == 3));
  }
  ASSERT_EQ(index->bucket_count, 2048u);
  lxr_terms_clear(index.get());
  EXPECT_EQ(index->term_count, 0u);
  EXPECT_EQ(index->bucket_count, 2048u);
  // Every chain head must be null, or a later lookup would walk into terms that were cleared.
  for (uint32_t b = 0; b < index->bucket_count; ++b) ASSERT_EQ(index->buckets[b], nullptr);
  EXPECT_EQ(Find(index.get(), "w1"), nullptr);
  // The table refills without growing again.
  for (int n = 0; n < 800; ++n) ASSERT_NE(Add(index.get(), "w" + std::to_string(n)), nullptr);
  EXPECT_EQ(index->bucket_count, 2048u);
}

}  // namespace
