// lexora_documents_add: the checks and their messages in order, how a
// document's id is derived, batch semantics (later text wins, first slot
// kept), and all-or-nothing also when memory runs out at any allocation.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "doc_test_util.h"
#include "engine/engine.h"
#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "support/test_support.h"

namespace {

class DocumentsAdd : public LibraryTest {
 protected:
  std::string DocsJson(const char *index) { return ReadFile(dir_.file(std::string(index) + "/docs.json")); }
  std::vector<std::string> SlotIds(const char *index) {
    std::vector<std::string> ids;
    const lxr_index *record = lxr_index_find(index);
    for (uint32_t i = 0; record && i < record->slot_count; ++i)
      ids.push_back(record->slots[i].id ? record->slots[i].id : "<deleted>");
    return ids;
  }
};

struct AddFailure {
  bool initialized;
  const char *index;
  const char *json;  // null: a null argument
  const char *message;
};

TEST_F(DocumentsAdd, FailuresReportInCheckOrderAndChangeNothing) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"keep","t":"x"})"), 1);
  const std::string docs = DocsJson("books");
  const std::string stats = Stats("books");
  const char *missing = "document missing primary key 'id'";
  const char *not_container = "documents_json must be an object or array of objects";
  const char *invalid = "invalid JSON in documents_add";
  const AddFailure cases[] = {
      {false, nullptr, nullptr, "not initialized"},
      {false, "books", R"({"id":1})", "not initialized"},
      {true, nullptr, nullptr, "index_name NULL"},
      {true, nullptr, R"({"id":1})", "index_name NULL"},
      {true, "nope", nullptr, "index 'nope' not found"},
      {true, "nope", "{bad", "index 'nope' not found"},
      {true, "Books", R"({"id":1})", "index 'Books' not found"},
      {true, "books", nullptr, "documents_json NULL"},
      {true, "books", "", invalid},
      {true, "books", "  ", invalid},
      {true, "books", R"({"id":1,})", invalid},
      {true, "books", R"({"id":1} {"id":2})", invalid},
      {true, "books", "[{\"id\":\"\xff\"}]", invalid},
      {true, "books", "[1", invalid},
      {true, "books", R"("abc")", not_container},
      {true, "books", "42", not_container},
      {true, "books", "null", not_container},
      {true, "books", "true", not_container},
      // A non-object element fails the document check, not the root check.
      {true, "books", R"([1,{"id":2}])", missing},
      {true, "books", R"([{"id":1},{"x":2}])", missing},
      {true, "books", R"([{"id":"ok"},[]])", missing},
      {true, "books", R"([{"id":1},{"id":false}])", missing},
      {true, "books", R"({"ID":"x"})", missing},
      {true, "books", R"({"id":null})", missing},
      {true, "books", R"({"id":true})", missing},
      {true, "books", R"({"id":[1]})", missing},
      {true, "books", R"({"id":{}})", missing},
      {true, "books", "{}", missing},
  };
  for (const AddFailure &c : cases) {
    SCOPED_TRACE(c.json ? c.json : "<null json>");
    if (!c.initialized) lexora_cleanup();
    EXPECT_EQ(lexora_documents_add(c.index, c.json), -1);
    EXPECT_STREQ(lexora_last_error(), c.message);
    if (!c.initialized) {
      ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    }
    EXPECT_EQ(DocsJson("books"), docs);
    EXPECT_EQ(Stats("books"), stats);
    for (const char *id : {"1", "2", "ok", "x"})
      EXPECT_EQ(GetText("books", id), "<null> document '" + std::string(id) + "' not found");
  }
  EXPECT_EQ(GetText("books", "keep"), R"({"id":"keep","t":"x"})");
}

struct IdCase {
  std::string json;
  std::string id;
  std::string stored;
};

// The id comes from the primary-key value ("%.0f" for numbers, ties to even),
// the stored text from the whole object, independently.
TEST_F(DocumentsAdd, DerivesIdsFromThePrimaryKeyValue) {
  char huge[512];
  std::snprintf(huge, sizeof huge, "%.0f", 1e300);
  ASSERT_GT(std::string(huge).size(), 255u);
  const IdCase cases[] = {
      {R"({"id":"a","title":"Hello"})", "a", R"({"id":"a","title":"Hello"})"},
      {R"({"title":"X","id":"a"})", "a", R"({"title":"X","id":"a"})"},
      {R"({"id":1.5})", "2", R"({"id":1.5})"},
      {R"({"id":2.5})", "2", R"({"id":2.5})"},
      {R"({"id":0.5})", "0", R"({"id":0.5})"},
      {R"({"id":42.7})", "43", R"({"id":42.700000000000003})"},
      {R"({"id":-3.5})", "-4", R"({"id":-3.5})"},
      {R"({"id":-0.0})", "-0", R"({"id":-0})"},
      {R"({"id":7})", "7", R"({"id":7})"},
      {R"({"id":-7})", "-7", R"({"id":-7})"},
      {R"({"id":7.0})", "7", R"({"id":7})"},
      {R"({"id":1e21})", "1000000000000000000000", R"({"id":1e+21})"},
      {R"({"id":9007199254740993})", "9007199254740992", R"({"id":9007199254740992})"},
      {R"({"id":18446744073709551615})", "18446744073709551616",
       R"({"id":18446744073709551616})"},
      {R"({"id":1e300})", std::string(huge, 255), R"({"id":1.0000000000000001e+300})"},
      {R"({"id":""})", "", R"({"id":""})"},
      {R"({"id":"a","id":"b"})", "a", R"({"id":"a","id":"b"})"},
      {R"({"Id":1,"x":2,"id":"low","id":5})", "low", R"({"Id":1,"x":2,"id":"low","id":5})"},
      {"{\"id\":\"\xc3\xa9\"}", "\xc3\xa9", "{\"id\":\"\xc3\xa9\"}"},
  };
  for (const IdCase &c : cases) {
    SCOPED_TRACE(c.json);
    ASSERT_EQ(lexora_index_create("e", nullptr), 0);
    EXPECT_EQ(lexora_documents_add("e", c.json.c_str()), 1) << lexora_last_error();
    EXPECT_EQ(GetText("e", c.id.c_str()), c.stored);
    EXPECT_EQ(SlotIds("e"), std::vector<std::string>{c.id});
    ASSERT_EQ(lexora_index_delete("e"), 0);
  }
}

TEST_F(DocumentsAdd, BatchKeepsFirstSlotAndLaterText) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  // The count is that of the documents, not of distinct ids.
  EXPECT_EQ(lexora_documents_add("books", R"([{"id":"a","t":"one"},{"id":"b"},{"id":"a","t":"two"}])"),
            3);
  EXPECT_EQ(SlotIds("books"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(GetText("books", "a"), R"({"id":"a","t":"two"})");
  // A known id is replaced in place; a new one is appended.
  EXPECT_EQ(lexora_documents_add("books", R"([{"id":"c"},{"id":"a","t":"three"}])"), 2);
  EXPECT_EQ(SlotIds("books"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(GetText("books", "a"), R"({"id":"a","t":"three"})");
  // The number 1 and the string "1" name the same id.
  EXPECT_EQ(lexora_documents_add("books", R"([{"id":1},{"id":"1"}])"), 2);
  EXPECT_EQ(GetText("books", "1"), R"({"id":"1"})");
  // 1.5 and 2.5 both name "2": the second replaces the first.
  EXPECT_EQ(lexora_documents_add("books", R"({"id":1.5})"), 1);
  EXPECT_EQ(lexora_documents_add("books", R"({"id":2.5})"), 1);
  EXPECT_EQ(GetText("books", "2"), R"({"id":2.5})");
  EXPECT_EQ(SlotIds("books"), (std::vector<std::string>{"a", "b", "c", "1", "2"}));
  // A failing element discards the whole batch, the new ids before it too.
  EXPECT_EQ(lexora_documents_add("books", R"([{"id":"n1"},{"id":"a","t":"four"},{"x":2}])"), -1);
  EXPECT_EQ(SlotIds("books"), (std::vector<std::string>{"a", "b", "c", "1", "2"}));
  EXPECT_EQ(GetText("books", "a"), R"({"id":"a","t":"three"})");
}

TEST_F(DocumentsAdd, EmptyArrayAddsNothingButRewritesFiles) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"a"})"), 1);
  const std::string docs = DocsJson("books");
  std::remove(dir_.file("books/docs.json").c_str());
  std::remove(dir_.file("books/meta.json").c_str());
  EXPECT_EQ(lexora_documents_add("books", " [ ] "), 0);
  EXPECT_EQ(DocsJson("books"), docs);
  EXPECT_TRUE(FileExists(dir_.file("books/meta.json")));
  EXPECT_EQ(SlotIds("books"), std::vector<std::string>{"a"});
}

TEST_F(DocumentsAdd, OtherPrimaryKeyIsMatchedExactly) {
  ASSERT_EQ(lexora_index_create("prod", "sku"), 0);
  EXPECT_EQ(lexora_documents_add("prod", R"({"id":"a"})"), -1);
  EXPECT_STREQ(lexora_last_error(), "document missing primary key 'sku'");
  EXPECT_EQ(lexora_documents_add("prod", R"({"SKU":"a"})"), -1);
  EXPECT_STREQ(lexora_last_error(), "document missing primary key 'sku'");
  EXPECT_EQ(lexora_documents_add("prod", R"([{"id":"x","sku":"k1"},{"sku":12}])"), 2);
  EXPECT_EQ(GetText("prod", "k1"), R"({"id":"x","sku":"k1"})");
  EXPECT_EQ(GetText("prod", "12"), R"({"sku":12})");
  EXPECT_EQ(GetText("prod", "x"), "<null> document 'x' not found");
}

TEST_F(DocumentsAdd, SuccessLeavesErrorTextAlone) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  EXPECT_EQ(lexora_documents_add("books", "{}"), -1);
  EXPECT_EQ(lexora_documents_add("books", R"({"id":"a"})"), 1);
  EXPECT_STREQ(lexora_last_error(), "document missing primary key 'id'");
}

// An add into an index that already holds live and deleted documents, run
// with each allocation failing in turn. A failed run leaves every observable
// part of the index as it was (its files included) and leaks nothing; a run
// that returned the count gives exactly the state of a run without failures.
class DocumentsAddOom : public DocumentsAdd {
 protected:
  void Reset() {
    if (lxr_index_find("books")) {
      ASSERT_EQ(lexora_index_delete("books"), 0);
    }
    ASSERT_EQ(lexora_index_create("books", nullptr), 0);
    ASSERT_EQ(lexora_documents_add("books", R"([{"id":"a","title":"red fox"},)"
                                            R"({"id":"b","body":"blue red"},)"
                                            R"({"id":"c","title":"green"}])"),
              3);
    ASSERT_EQ(lexora_document_delete("books", "c"), 0);
  }
  std::string Snapshot() {
    std::string s;
    for (const char *id : {"a", "b", "c", "d", "e"}) s += GetText("books", id) + "\n";
    s += Stats("books") + "\n";
    s += WithoutTiming(Search("books", "red")) + "\n";
    s += WithoutTiming(Search("books", "crimso teal bird")) + "\n";
    s += DocsJson("books") + "\n" + ReadFile(dir_.file("books/meta.json")) + "\n";
    s += lexora_indexes_list_json();
    return s;
  }
  // New ids (d, e), a live replacement (a), a deleted id brought back (c),
  // and d named twice.
  static constexpr const char *kBatch =
      R"([{"id":"d","title":"red bird"},{"id":"a","title":"crimson"},)"
      R"({"id":"c","body":"teal red"},{"id":"e","n":[1,2.5,"red"]},)"
      R"({"id":"d","title":"late red","x":{"y":null}}])";
};

TEST_F(DocumentsAddOom, AllOrNothingUnderAllocationFailure) {
  Reset();
  ASSERT_EQ(lexora_index_delete("books"), 0);
  const int64_t empty = lxr_alloc_outstanding();  // no index, registry grown
  Reset();
  const std::string before = Snapshot();
  ASSERT_EQ(lexora_documents_add("books", kBatch), 5);
  const std::string reference = Snapshot();
  ASSERT_NE(reference, before);
  Reset();
  ASSERT_EQ(Snapshot(), before);

  int64_t start = lxr_alloc_outstanding();
  int rc = 0;
  int failed_runs = 0;
  int points = ForEachAllocationFailure(
      [&] { rc = lexora_documents_add("books", kBatch); },
      [&](bool injected) {
        if (rc == -1) {
          ++failed_runs;
          EXPECT_TRUE(injected);
          EXPECT_EQ(std::string(lexora_last_error()).rfind("oom: ", 0), 0u) << lexora_last_error();
          EXPECT_EQ(Snapshot(), before);
          // A failed run may keep (or drop) derived capacity of the record
          // (the sorted terms, the dense lengths), released with it.
          ASSERT_EQ(lexora_index_delete("books"), 0);
          EXPECT_EQ(lxr_alloc_outstanding(), empty);
          Reset();
        } else {
          ASSERT_EQ(rc, 5);
          EXPECT_EQ(Snapshot(), reference);
          // The index works on: search, get and a further add.
          EXPECT_NE(Search("books", "red"), "null");
          EXPECT_NE(lexora_document_get("books", "a"), nullptr);
          EXPECT_EQ(lexora_documents_add("books", R"({"id":"z","t":"red"})"), 1);
          ASSERT_EQ(lexora_index_delete("books"), 0);
          EXPECT_EQ(lxr_alloc_outstanding(), empty);
          Reset();
        }
        start = lxr_alloc_outstanding();
      });
  EXPECT_GT(failed_runs, 10);
  // Failures in the dictionary update and the file writes fail the call too;
  // only a derived array that is dropped, or an update that falls back to a
  // full build, lets a run with an injected failure succeed.
  EXPECT_GE(points, failed_runs);
}

}  // namespace
