// An index opened from its snapshot must be, and stay, exactly the index the
// reference engine builds from docs.json: the same dictionary (chain order,
// growth state, postings, first positions), slots and search results, after
// the load and after every change of a long random sequence (adds,
// replacements, deletions, revivals, batches, across the growth points of
// the term table). Every so often the fast side writes docs.json and its
// snapshot as cleanup does, deleted slots and all, and both sides are
// opened again: the fast one from that snapshot, the reference from
// docs.json.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fast_engine/dictionary_dump.h"
#include "frame/alloc.h"
#include "lexora.h"
#include "search/search.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace {

class SnapshotEquality : public FastEngineTest {};

const char kName[] = "eq";

// Asks every query twice, with 0 and 0 and then with 3 and 1 as the two numbers after its text,
// and joins the answers into one string, so a single comparison covers the whole batch. A search
// that fails adds "<failed>" and does not stop the others.
std::string Searches(lxr_index *index, lxr_engine engine, const std::vector<std::string> &queries) {
  std::string out;
  for (const std::string &q : queries) {
    for (int window : {0, 3}) {
      // One mebibyte, allocated on the first call and reused by each later one. Every search
      // overwrites it, so the answer is copied into a string before the next search runs.
      static std::vector<char> buffer(size_t{1} << 20);
      size_t len = 0;
      bool ok = lxr_search_run(index, engine, q.c_str(), window, window ? 1 : 0, buffer.data(),
                               buffer.size() - 1, &len);
      // The length is tested before the bytes are read, since a longer `len` would make the string
      // read past the buffer. Timing is taken out because two runs of the same search need not
      // take equally long.
      out += ok && len < buffer.size() ? WithoutTiming(std::string(buffer.data(), len))
                                       : std::string("<failed>");
      out += "\n";
    }
  }
  return out;
}

// Holds the two sides of the comparison and frees both at the end. Each change has to go through
// Put or Delete, which apply it to both sides. A copy of a Pair would free the same indexes a
// second time.
struct Pair {
  lxr_index *fast = nullptr;
  lxr_index *ref = nullptr;
  ~Pair() {
    lxr_index_free(fast);
    lxr_index_free(ref);
  }
  // Opens the store's index twice: the fast side as lexora_init does, from
  // its snapshot (which must serve, with `appended` documents added after
  // it), the reference from docs.json.
  void Open(const std::string &store, size_t appended = 0) {
    lxr_index_free(fast);
    lxr_index_free(ref);
    bool from = false;
    lxr_array<lxr_slot_change> changes;
    fast = lxr_load_index(store.c_str(), kName, true, &from, &changes);
    ASSERT_NE(fast, nullptr);
    ASSERT_TRUE(from) << "the snapshot did not serve";
    // Each document that docs.json holds beyond the snapshot comes back as one change, so the
    // count shows that exactly the appended ones were read again.
    ASSERT_EQ(changes.count, appended);
    if (changes.count > 0) {
      // The reference gets its dictionary from one build over docs.json, so adding the appended
      // documents must leave the shape of such a build, chain order and growth flag included.
      // ExpectEqual compares both.
      ASSERT_TRUE(lxr_dictionary_update_as_loaded(fast, LXR_ENGINE_FAST, changes.data,
                                                  changes.count));
      lxr_slot_changes_release(fast, changes.data, changes.count);
    }
    // With 3 documents appended the snapshot file lacks those 3, so the index must not count it as
    // current. With 0 it must.
    EXPECT_EQ(fast->files.snapshot_current, appended == 0);
    // `from` is still true from the first load, so the check below also needs this call to reset
    // it. Were the reference served from the snapshot too, the snapshot would be compared with
    // itself.
    ref = lxr_load_index(store.c_str(), kName, false, &from, &changes);
    ASSERT_NE(ref, nullptr);
    ASSERT_FALSE(from);
    ASSERT_TRUE(lxr_dictionary_build(ref, LXR_ENGINE_REFERENCE));
  }
  // What cleanup does with a changed index: docs.json (here written by the
  // change itself), then the snapshot.
  void Save(const std::string &store) {
    ASSERT_EQ(lxr_index_persist(store.c_str(), fast, false), 0);
    ASSERT_EQ(lxr_snapshot_write(store.c_str(), fast), 0) << lexora_last_error();
  }
  // Applies the documents as one batch, in the same order on both sides so that slot numbers
  // agree, and updates each dictionary once, after the last document is in.
  void Put(const std::vector<std::pair<std::string, std::string>> &docs) {
    std::vector<lxr_slot_change> changes;
    std::vector<bool> first;
    for (size_t i = 0; i < docs.size(); ++i) {
      bool seen = false;
      // Marks whether an id appears for the first time in the batch: ids d1, d9, d1 give true,
      // true, false.
      for (size_t j = 0; j < i; ++j) seen |= docs[j].first == docs[i].first;
      first.push_back(!seen);
    }
    for (lxr_index *index : {fast, ref}) {
      changes.clear();
      for (size_t i = 0; i < docs.size(); ++i) {
        const auto &[id, raw] = docs[i];
        ASSERT_TRUE(lxr_index_reserve(index, 1, 1));
        lxr_slot_change change;
        lxr_index_put_doc(index, lxr_strdup(id.c_str()), lxr_strdup(id.c_str()),
                          lxr_strdup(raw.c_str()), raw.size(), &change);
        // One change per id goes to the update. The dictionary is not updated between two puts of
        // the same id, so what the second one displaced was never counted there. Its change is
        // released at once.
        if (first[i])
          changes.push_back(change);
        else
          lxr_slot_changes_release(index, &change, 1);
      }
      lxr_engine engine = index == fast ? LXR_ENGINE_FAST : LXR_ENGINE_REFERENCE;
      ASSERT_TRUE(lxr_dictionary_update(index, engine, changes.data(), changes.size()));
      // The update reads the changes, so they are released only after it, and with the index that
      // filled them.
      lxr_slot_changes_release(index, changes.data(), changes.size());
    }
  }
  // The id must be live on both sides. The slot is looked up in each index before it is cleared,
  // and the change that clearing fills in tells the update what went away.
  void Delete(const std::string &id) {
    for (lxr_index *index : {fast, ref}) {
      uint32_t slot = lxr_id_map_find(index, id.c_str());
      ASSERT_NE(slot, LXR_NO_SLOT);
      lxr_slot_change change;
      lxr_index_clear_slot(index, slot, &change);
      lxr_engine engine = index == fast ? LXR_ENGINE_FAST : LXR_ENGINE_REFERENCE;
      ASSERT_TRUE(lxr_dictionary_update(index, engine, &change, 1));
      lxr_slot_changes_release(index, &change, 1);
    }
  }
  // The first difference ends the comparison, but a fatal assertion leaves only this method, so
  // callers must ask HasFatalFailure before they go on.
  void ExpectEqual(const std::vector<std::string> &queries, const std::string &where) {
    ASSERT_EQ(DumpDictionary(fast), DumpDictionary(ref)) << where;
    ASSERT_EQ(fast->chains_grown, ref->chains_grown) << where;
    ASSERT_EQ(fast->live_count, ref->live_count) << where;
    ASSERT_EQ(RecordText(fast), RecordText(ref)) << where;
    ASSERT_EQ(Searches(fast, LXR_ENGINE_FAST, queries), Searches(ref, LXR_ENGINE_REFERENCE, queries))
        << where;
  }
  // Writes one line per slot, "3 d7 {...}" for a live one and "4 -" for a deleted one, whose id
  // and text are not read. A live id that the map sends to another slot adds a line of its own.
  static std::string RecordText(const lxr_index *index) {
    std::string out;
    for (uint32_t s = 0; s < index->slot_count; ++s) {
      const lxr_doc &d = index->slots[s];
      out += std::to_string(s) + (d.live ? std::string(" ") + d.id + " " + d.raw : " -") + "\n";
      if (d.live && lxr_id_map_find(index, d.id) != s) out += "  id map astray\n";
    }
    return out;
  }
};

// One generator feeds the vocabulary, the documents, the queries and the choice of steps, so a
// seed fixes the whole sequence. An extra draw anywhere changes everything after it.
class Words {
 public:
  Words(uint32_t seed, size_t vocabulary) : rng_(seed) {
    std::uniform_int_distribution<int> len(1, 8), letter(0, 25);
    // Repeats are not filtered out, so the vocabulary can hold fewer distinct words than its size,
    // above all among the one-letter ones.
    while (words_.size() < vocabulary) {
      std::string w;
      for (int i = len(rng_); i > 0; --i) w += static_cast<char>('a' + letter(rng_));
      words_.push_back(w);
    }
  }
  std::string Some(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += (i ? " " : "") + words_[Pick(words_.size())];
    return out;
  }
  std::string Document(const std::string &id) {
    std::string id_member = "\"id\":\"" + id + "\"";
    // The first three shapes get one draw in eight each and the last gets the other five. The
    // array shape carries no id member, so its id comes only from the caller.
    switch (Pick(8)) {
      case 0: return "{" + id_member + ",\"name\":\"" + Some(2) + "\",\"title\":\"" + Some(2) + "\"}";
      case 1: return "[\"" + Some(static_cast<int>(Pick(10))) + "\",\"" + Some(3) + "\"]";
      case 2: return "{" + id_member + ",\"tags\":[\"" + Some(2) + "\",7,\"" + Some(4) + "\"]}";
      default:
        return "{\"body\":\"" + Some(static_cast<int>(Pick(12))) + "\"," + id_member +
               ",\"title\":\"" + Some(1 + static_cast<int>(Pick(3))) + "\",\"n\":" +
               std::to_string(Pick(50)) + "}";
    }
  }
  // Seven queries: four words as they are, one with an "x" added as a typo, one cut to at most two
  // letters, and three words together.
  std::vector<std::string> Queries() {
    std::vector<std::string> out;
    for (int i = 0; i < 4; ++i) out.push_back(words_[Pick(words_.size())]);
    std::string typo = words_[Pick(words_.size())] + "x";
    out.push_back(typo);
    out.push_back(words_[Pick(words_.size())].substr(0, 2));
    out.push_back(Some(3));
    return out;
  }
  // `n` must not be 0, because n - 1 would wrap to the largest size_t. Callers test `live` and
  // `deleted` for emptiness first.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
};

void RunSequence(uint32_t seed, int steps, int save_every) {
  TempDir dir;
  const std::string store = dir.path();
  Words words(seed, 2600);
  std::vector<std::string> live, deleted;
  int next = 0;
  // The starting store: a hundred documents, a few deleted, saved.
  {
    lxr_index *index = lxr_index_new(kName, nullptr);
    for (int i = 0; i < 100; ++i) {
      std::string id = "d" + std::to_string(next++);
      lxr_index_add_raw_doc(index, id.c_str(), words.Document(id).c_str());
      live.push_back(id);
    }
    // The snapshot written below gives the fast side its dictionary without a build, so the
    // dictionary has to be complete before that.
    ASSERT_TRUE(lxr_dictionary_build(index, LXR_ENGINE_FAST));
    ASSERT_EQ(lxr_index_persist(store.c_str(), index, true), 0);
    ASSERT_EQ(lxr_snapshot_write(store.c_str(), index), 0);
    lxr_index_free(index);
  }
  Pair pair;
  pair.Open(store);
  if (::testing::Test::HasFatalFailure()) return;
  std::vector<std::string> queries = words.Queries();
  pair.ExpectEqual(queries, "seed " + std::to_string(seed) + " opened");
  for (int step = 0; step < steps; ++step) {
    std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
    // Of 100 draws, 40 add, 20 replace, 18 delete, 10 revive and 12 make a batch. With nothing
    // live each draw adds, and with nothing deleted a revival becomes a batch.
    size_t op = words.Pick(100);
    if (op < 40 || live.empty()) {
      std::string id = "d" + std::to_string(next++);
      pair.Put({{id, words.Document(id)}});
      live.push_back(id);
    } else if (op < 60) {
      std::string id = live[words.Pick(live.size())];
      pair.Put({{id, words.Document(id)}});
    } else if (op < 78) {
      size_t i = words.Pick(live.size());
      pair.Delete(live[i]);
      deleted.push_back(live[i]);
      live.erase(live.begin() + static_cast<long>(i));
    } else if (op < 88 && !deleted.empty()) {
      size_t i = words.Pick(deleted.size());
      pair.Put({{deleted[i], words.Document(deleted[i])}});
      live.push_back(deleted[i]);
      deleted.erase(deleted.begin() + static_cast<long>(i));
    } else {
      // A batch: new ids, the first document replaced twice, a revival.
      std::vector<std::pair<std::string, std::string>> batch;
      for (int k = 0; k < 6; ++k) {
        std::string id = "d" + std::to_string(next++);
        batch.push_back({id, words.Document(id)});
        live.push_back(id);
      }
      batch.push_back({live.front(), words.Document(live.front())});
      batch.push_back({live.front(), words.Document(live.front())});
      if (!deleted.empty()) {
        batch.push_back({deleted.back(), words.Document(deleted.back())});
        live.push_back(deleted.back());
        deleted.pop_back();
      }
      pair.Put(batch);
    }
    if (::testing::Test::HasFatalFailure()) return;
    if (step % 7 == 0) queries = words.Queries();
    pair.ExpectEqual(queries, where);
    if (::testing::Test::HasFatalFailure()) return;
    if ((step + 1) % save_every == 0) {
      // A restart: deleted slots are gone on both sides.
      pair.Save(store);
      pair.Open(store);
      deleted.clear();
      if (::testing::Test::HasFatalFailure()) return;
      pair.ExpectEqual(queries, where + " reopened");
      if (::testing::Test::HasFatalFailure()) return;
      // New documents written to docs.json alone: the next start adds them
      // to what the snapshot holds.
      size_t added = 1 + words.Pick(4);
      std::vector<std::pair<std::string, std::string>> batch;
      for (size_t k = 0; k < added; ++k) {
        std::string id = "d" + std::to_string(next++);
        batch.push_back({id, words.Document(id)});
        live.push_back(id);
      }
      pair.Put(batch);
      if (::testing::Test::HasFatalFailure()) return;
      // No snapshot is written here, so the file stays behind docs.json by `added` documents. It
      // must still count as able to serve, which the next Open relies on.
      ASSERT_EQ(lxr_index_persist(store.c_str(), pair.fast, false), 0);
      ASSERT_TRUE(pair.fast->files.snapshot_serves) << where;
      pair.Open(store, added);
      if (::testing::Test::HasFatalFailure()) return;
      pair.ExpectEqual(queries, where + " reopened with appended documents");
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Reads the final reference index, so a run too short to gather enough terms fails here even if
  // every comparison held.
  EXPECT_GE(pair.ref->bucket_count, 4096u) << "the sequence must cross both growth points";
}

TEST_F(SnapshotEquality, RandomChangesAfterOpeningFromTheSnapshot) {
  // LEXORA_EQUALITY_STEPS lengthens every sequence (scripts/differential.sh).
  int steps = 400;
  // Text that is not a number becomes 0 steps, which leaves the opening comparison and the bucket
  // check.
  if (const char *env = std::getenv("LEXORA_EQUALITY_STEPS")) steps = std::atoi(env);
  for (uint32_t seed : {11u, 12u}) {
    RunSequence(seed, steps, 37);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
