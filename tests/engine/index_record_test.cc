// The index record: creation limits, the FNV-1a hash, the id map's growth and
// probing, the slot array's growth, replacement and revival of documents, and
// creation under allocation failure.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

// Releasing through lxr_index_free also covers a fatal ASSERT, which returns from the test body
// early: the unique_ptr still gives the record back.
struct RecordDeleter {
  void operator()(lxr_index *index) const { lxr_index_free(index); }
};
using Record = std::unique_ptr<lxr_index, RecordDeleter>;

// The empty input never enters the hash loop, so it pins the FNV-1a start value itself. The 0xff
// byte tells unsigned from signed reading: sign-extended, it would flip the upper hash bits as
// well.
TEST(Hash, Fnv1a64) {
  struct Case {
    std::string bytes;
    uint64_t hash;
  };
  const std::vector<Case> cases = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      {"\xff", 0xaf64724c8602eb6eULL},  // bytes are taken unsigned
      {"hobbit", 0x091067e630d74d89ULL},
  };
  for (const Case &c : cases) EXPECT_EQ(lxr_hash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
}

// Names are cut at 255 bytes and primary keys at 127, so the 300 and 200 byte inputs come back
// shortened. A null key becomes "id", while an empty key is kept empty: the default replaces only
// null.
TEST(IndexRecord, NewRecordShapeAndLimits) {
  const std::string name(300, 'n');
  const std::string key(200, 'k');
  struct Case {
    const char *name;
    const char *primary_key;
    std::string stored_name;
    std::string stored_key;
  };
  const std::vector<Case> cases = {
      {name.c_str(), key.c_str(), std::string(255, 'n'), std::string(127, 'k')},
      {"plain", nullptr, "plain", "id"},
      {"plain", "", "plain", ""},
  };
  for (const Case &c : cases) {
    Record index(lxr_index_new(c.name, c.primary_key));
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(std::string(index->name), c.stored_name);
    EXPECT_EQ(std::string(index->primary_key), c.stored_key);
    EXPECT_EQ(index->bucket_count, 1024u);
    EXPECT_EQ(index->slot_capacity, 64u);
    EXPECT_EQ(index->id_map_capacity, 256u);
    EXPECT_EQ(index->term_count + index->slot_count + index->id_map_count, 0u);
    EXPECT_EQ(index->total_tokens, 0u);
    // Each chain head must start null, since a chain is walked until it meets null.
    for (uint32_t b = 0; b < index->bucket_count; ++b) ASSERT_EQ(index->buckets[b], nullptr);
  }
  // Freeing a null record must be harmless.
  lxr_index_free(nullptr);
}

// Ids numbered in order of arrival, so that doc-i is expected in slot i and a lookup can be
// checked against its own number.
std::string Id(int i) { return "doc-" + std::to_string(i); }

// The limit is 70 percent of the capacity, rounded down: 0.7 * 256 = 179.2, so id 179 still fits
// and id 180 doubles the map. In the same way 358 of 512 and 716 of 1024 fit, and id 717 brings
// 2048.
TEST(IdMap, GrowsPastSeventyPercentAndKeepsEveryId) {
  Record index(lxr_index_new("m", nullptr));
  for (int n = 1; n <= 717; ++n) {
    lxr_index_add_raw_doc(index.get(), Id(n - 1).c_str(), "{}");
    // 179 ids fit 256 positions, 358 fit 512, 716 fit 1024.
    uint32_t expected = n <= 179 ? 256 : n <= 358 ? 512 : n <= 716 ? 1024 : 2048;
    ASSERT_EQ(index->id_map_capacity, expected) << "after id " << n;
    ASSERT_EQ(index->id_map_count, static_cast<uint32_t>(n));
    // These counts come right after the first and the last growth. Growing changes the start
    // position of many keys, so every id is looked up again, not just the newest.
    if (n == 180 || n == 717) {
      for (int i = 0; i < n; ++i)
        ASSERT_EQ(lxr_id_map_find(index.get(), Id(i).c_str()), static_cast<uint32_t>(i)) << i;
    }
  }
  // The last id added is doc-716, so this one is a miss in a freshly grown map.
  EXPECT_EQ(lxr_id_map_find(index.get(), "doc-717"), LXR_NO_SLOT);
}

TEST(IdMap, InsertAloneGrowsAtTheSameCounts) {
  Record index(lxr_index_new("m", nullptr));
  for (int n = 1; n <= 359; ++n) {
    // The key is a heap copy handed over to the map; the test does not free it. Values start at
    // 1001 for id 0, so a lookup that returned a position or a running count instead of the stored
    // value would show.
    ASSERT_TRUE(lxr_id_map_insert_owned(index.get(), lxr_strdup(Id(n - 1).c_str()),
                                        static_cast<uint32_t>(1000 + n)));
    uint32_t expected = n <= 179 ? 256 : n <= 358 ? 512 : 1024;
    ASSERT_EQ(index->id_map_capacity, expected) << "after id " << n;
  }
  for (int i = 0; i < 359; ++i)
    ASSERT_EQ(lxr_id_map_find(index.get(), Id(i).c_str()), static_cast<uint32_t>(1001 + i));
  EXPECT_EQ(index->slot_count, 0u);  // the map alone; no slots
}

// The ids differ only in case, a trailing space or length, and the empty string is an id like the
// others. Slots follow the order of insertion, which gives the expected numbers 0 to 4.
TEST(IdMap, KeysCompareByteForByte) {
  Record index(lxr_index_new("m", nullptr));
  for (const char *id : {"A1", "a1", "", "a1 ", "a"}) lxr_index_add_raw_doc(index.get(), id, "{}");
  EXPECT_EQ(index->slot_count, 5u);
  EXPECT_EQ(lxr_id_map_find(index.get(), "A1"), 0u);
  EXPECT_EQ(lxr_id_map_find(index.get(), "a1"), 1u);
  EXPECT_EQ(lxr_id_map_find(index.get(), ""), 2u);
  EXPECT_EQ(lxr_id_map_find(index.get(), "a1 "), 3u);
  EXPECT_EQ(lxr_id_map_find(index.get(), "a"), 4u);
  // The literal fixes the value of the miss result; the next line checks the same outcome through
  // its name.
  EXPECT_EQ(lxr_id_map_find(index.get(), "never"), 0xFFFFFFFFu);
  EXPECT_EQ(lxr_id_map_find(index.get(), "A"), LXR_NO_SLOT);
}

TEST(IdMap, ProbesLinearlyFromTheLowHashBits) {
  // Ids whose low hash bits pick the same start position share one probe
  // run: each is found by walking past the ones inserted before it.
  Record index(lxr_index_new("m", nullptr));
  std::vector<std::string> same_start;
  // The loop is bounded by the ids found, not by i: about one id in 256 qualifies, so four take
  // roughly a thousand tries.
  for (int i = 0; same_start.size() < 4; ++i) {
    std::string id = "p" + std::to_string(i);
    // The mask 255 matches the initial capacity of 256, which four ids do not outgrow. Start 7
    // puts the run at positions 7 to 10, well clear of the wrap at the end of the table.
    if ((lxr_hash(id.data(), id.size()) & 255) == 7) same_start.push_back(id);
  }
  for (const std::string &id : same_start) lxr_index_add_raw_doc(index.get(), id.c_str(), "{}");
  for (uint32_t i = 0; i < same_start.size(); ++i) {
    ASSERT_NE(index->id_map_keys[7 + i], nullptr);
    EXPECT_EQ(std::string(index->id_map_keys[7 + i]), same_start[i]);
    EXPECT_EQ(index->id_map_values[7 + i], i);
    EXPECT_EQ(lxr_id_map_find(index.get(), same_start[i].c_str()), i);
  }
}

TEST(Slots, SixtyFifthIdGrowsSlotsTo128InArrivalOrder) {
  Record index(lxr_index_new("s", nullptr));
  for (int i = 0; i < 65; ++i) {
    lxr_index_add_raw_doc(index.get(), Id(i).c_str(), ("{\"n\":" + std::to_string(i) + "}").c_str());
    // At i = 64 the 65th id arrives and finds all 64 slots taken, so the array doubles.
    EXPECT_EQ(index->slot_capacity, i < 64 ? 64u : 128u) << "after id " << i + 1;
  }
  ASSERT_EQ(index->slot_count, 65u);
  for (uint32_t s = 0; s < 65; ++s) {
    const lxr_doc &doc = index->slots[s];
    EXPECT_EQ(std::string(doc.id), Id(static_cast<int>(s)));
    std::string raw = "{\"n\":" + std::to_string(s) + "}";
    EXPECT_EQ(std::string(doc.raw), raw);
    EXPECT_EQ(doc.raw_len, raw.size());
    EXPECT_EQ(doc.live, 1);
  }
  // Growth must clear the added part: slots 65 to 127 have never held a document and have to read
  // as vacant.
  for (uint32_t s = 65; s < 128; ++s) {
    const lxr_doc &doc = index->slots[s];
    ASSERT_TRUE(doc.id == nullptr && doc.raw == nullptr && doc.raw_len == 0 &&
                doc.token_count == 0 && doc.live == 0)
        << "vacant slot " << s;
  }
}

TEST(Slots, ReplacingKeepsTheSlotAndItsTokenCount) {
  Record index(lxr_index_new("r", nullptr));
  lxr_index_add_raw_doc(index.get(), "a", "{\"v\":\"one\"}");
  lxr_index_add_raw_doc(index.get(), "b", "{}");
  // Set by hand, because a raw add does not count tokens. The 7 must survive the replacement
  // below, which changes only the text and its length.
  index->slots[0].token_count = 7;  // as a rebuild would have left it
  lxr_index_add_raw_doc(index.get(), "a", "{\"v\":\"second text\"}");
  EXPECT_EQ(index->slot_count, 2u);
  EXPECT_EQ(index->id_map_count, 2u);
  EXPECT_STREQ(index->slots[0].raw, "{\"v\":\"second text\"}");
  EXPECT_EQ(index->slots[0].raw_len, 19u);
  EXPECT_EQ(index->slots[0].token_count, 7u);
  EXPECT_EQ(index->slots[0].live, 1);
}

class RevivalTest : public LibraryTest {};

TEST_F(RevivalTest, DeletedIdComesBackInItsOldSlot) {
  ASSERT_EQ(lexora_index_create("r", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("r", R"([{"id":"a"},{"id":"b","v":"x"},{"id":"c"}])"), 3);
  ASSERT_EQ(lexora_document_delete("r", "b"), 0);
  lxr_index *index = lxr_index_find("r");
  // A reference into the slot array, not a copy: it has to be checked before the next add fills
  // slot 1 again.
  const lxr_doc &gone = index->slots[1];
  EXPECT_TRUE(gone.id == nullptr && gone.raw == nullptr && gone.raw_len == 0 &&
              gone.token_count == 0 && gone.live == 0);
  EXPECT_EQ(lxr_id_map_find(index, "b"), 1u);  // the map keeps the entry

  ASSERT_EQ(lexora_documents_add("r", R"({"id":"b","v":"back"})"), 1);
  // The kept map entry leads the add back to slot 1, so neither count moves past 3.
  EXPECT_EQ(index->slot_count, 3u);
  EXPECT_EQ(index->id_map_count, 3u);
  const lxr_doc &back = index->slots[1];
  EXPECT_EQ(back.live, 1);
  ASSERT_NE(back.id, nullptr);
  EXPECT_STREQ(back.id, "b");
  EXPECT_STREQ(back.raw, R"({"id":"b","v":"back"})");
  EXPECT_EQ(back.token_count, 2u);  // b, back
}

// ---- lexora_index_create under allocation failure -----------------------------

class CreateOomTest : public LibraryTest {};

// The outstanding count is taken once, before the first attempt, and each round has to return to
// it. That is why both outcomes below end with a cleanup and a new init, which also gives the next
// round an empty registry.
TEST_F(CreateOomTest, EveryFailureIsCleanAndReported) {
  // The record's own allocations come first, in the order record, chains,
  // slots; a failure there or in registering leaves nothing behind.
  const int64_t start = lxr_alloc_outstanding();
  int n = 0;
  int rc = 0;
  bool registry_failed = false;
  int points = ForEachAllocationFailure(
      [&] {
        ++n;
        // Cleared so that a message left by an earlier round cannot pass for this one's.
        s_error[0] = '\0';
        rc = lexora_index_create("idx", "key");
      },
      [&](bool injected) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        std::string error = lexora_last_error();
        static const char *const kFirst[] = {"oom: index", "oom: buckets", "oom: docs"};
        if (n <= 3) {
          EXPECT_EQ(rc, -1);
          EXPECT_EQ(error, kFirst[n - 1]);
        }
        // Every later allocation (the registry's room, the list's text) is
        // needed too: a create either happens whole or leaves nothing.
        EXPECT_EQ(rc, injected ? -1 : 0);
        if (rc == -1) {
          // Collected over all rounds, since the number of the allocation that belongs to the
          // registry is not fixed here.
          registry_failed |= error == "oom: index list";
          // rfind with position 0 can match only at the start, so this is a prefix test.
          EXPECT_EQ(error.rfind("oom: ", 0), 0u) << error;
          EXPECT_EQ(s_index_count, 0u);
          EXPECT_EQ(lxr_index_find("idx"), nullptr);
          EXPECT_FALSE(FileExists(dir_.file("idx")));
          EXPECT_FALSE(FileExists(dir_.file("_indexes/list.json")));
          // A registry that grew for it stays allocated until cleanup.
          lexora_cleanup();
          ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
        } else {
          lxr_index *index = lxr_index_find("idx");
          ASSERT_NE(index, nullptr);
          EXPECT_STREQ(index->primary_key, "key");
          EXPECT_EQ(s_index_count, 1u);
          // The successful create is undone too, otherwise its record and files would carry over
          // into the balance check and any later init.
          ASSERT_EQ(lexora_index_delete("idx"), 0);
          // A registry that grew stays allocated until cleanup.
          lexora_cleanup();
          ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
        }
        EXPECT_EQ(lxr_alloc_outstanding(), start);
      });
  // Three failures belong to the record itself, and at least one more to registering it.
  EXPECT_GE(points, 4);
  // The empty registry allocates on the first registration, so one of the
  // failures hit it: the record was released, not leaked.
  EXPECT_TRUE(registry_failed);
}

}  // namespace
