// lexora_document_get and lexora_document_delete: the checks in order and the
// life of one id (absent, live, deleted), which lasts only while the index is
// in memory.
#include <cstdio>
#include <string>

#include "doc_test_util.h"
#include "support/test_support.h"

namespace {

class DocumentGetDelete : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(lexora_index_create("books", nullptr), 0);
    ASSERT_EQ(lexora_documents_add("books", R"([{"title":"X","id":"a"},{"id":"b","t":"red"}])"), 2);
  }
  std::string DocsJson() { return ReadFile(dir_.file("books/docs.json")); }
  std::string Delete(const char *index, const char *id) {
    int rc = lexora_document_delete(index, id);
    return rc == 0 ? "0" : std::to_string(rc) + " " + lexora_last_error();
  }
};

struct CheckCase {
  bool initialized;
  const char *index;
  const char *id;
  const char *message;
};

TEST_F(DocumentGetDelete, ChecksRunInOrder) {
  const CheckCase cases[] = {
      {false, nullptr, nullptr, "not initialized"},
      {false, "books", "a", "not initialized"},
      {true, nullptr, nullptr, "index_name NULL"},
      // The null id is reported only once the index was found.
      {true, "nope", nullptr, "index 'nope' not found"},
      {true, "Books", "a", "index 'Books' not found"},
      {true, "books", nullptr, "doc_id NULL"},
      {true, "books", "zz", "document 'zz' not found"},
      {true, "books", "A", "document 'A' not found"},
      {true, "books", "", "document '' not found"},
  };
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.message);
    if (!c.initialized) lexora_cleanup();
    EXPECT_EQ(lexora_document_get(c.index, c.id), nullptr);
    EXPECT_STREQ(lexora_last_error(), c.message);
    EXPECT_EQ(lexora_document_delete(c.index, c.id), -1);
    EXPECT_STREQ(lexora_last_error(), c.message);
    if (!c.initialized) {
      ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    }
  }
  EXPECT_EQ(GetText("books", "a"), R"({"title":"X","id":"a"})");
  EXPECT_EQ(GetText("books", "b"), R"({"id":"b","t":"red"})");
}

TEST_F(DocumentGetDelete, IdLifeCycle) {
  // absent -> live
  EXPECT_EQ(GetText("books", "c"), "<null> document 'c' not found");
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"c","t":"red"})"), 1);
  EXPECT_EQ(GetText("books", "c"), R"({"id":"c","t":"red"})");
  // live -> deleted: gone from searches and from docs.json.
  EXPECT_EQ(Delete("books", "c"), "0");
  EXPECT_EQ(GetText("books", "c"), "<null> document 'c' deleted");
  EXPECT_EQ(DocsJson().find("\"c\""), std::string::npos);
  EXPECT_NE(Search("books", "red").find("\"totalHits\":1}"), std::string::npos);
  // deleted -> deleted: succeeds again and rewrites the files again.
  std::remove(dir_.file("books/docs.json").c_str());
  EXPECT_EQ(Delete("books", "c"), "0");
  EXPECT_TRUE(FileExists(dir_.file("books/docs.json")));
  EXPECT_EQ(GetText("books", "c"), "<null> document 'c' deleted");
  // deleted -> live, in its old slot: ranked before the later d on a tie
  // (equal texts but for member order, so equal scores).
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"d","t":"red"})"), 1);
  ASSERT_EQ(lexora_documents_add("books", R"({"t":"red","id":"c"})"), 1);
  EXPECT_EQ(GetText("books", "c"), R"({"t":"red","id":"c"})");
  EXPECT_EQ(WithoutTiming(Search("books", "red")),
            R"({"hits":[{"id":"b","t":"red"},{"t":"red","id":"c"},{"id":"d","t":"red"}],)"
            R"("query":"red","processingTimeMs":0,"limit":0,"offset":0,"totalHits":3})");
}

TEST_F(DocumentGetDelete, RestartForgetsDeletedIds) {
  ASSERT_EQ(Delete("books", "a"), "0");
  EXPECT_EQ(GetText("books", "a"), "<null> document 'a' deleted");
  Restart();
  EXPECT_EQ(GetText("books", "a"), "<null> document 'a' not found");
  EXPECT_EQ(Delete("books", "a"), "-1 document 'a' not found");
  EXPECT_EQ(GetText("books", "b"), R"({"id":"b","t":"red"})");
}

TEST_F(DocumentGetDelete, IdsAreExactBytes) {
  ASSERT_EQ(lexora_documents_add("books", R"([{"id":"","v":1},{"id":"A","v":2}])"), 2);
  EXPECT_EQ(GetText("books", ""), R"({"id":"","v":1})");
  EXPECT_EQ(GetText("books", "A"), R"({"id":"A","v":2})");
  EXPECT_EQ(GetText("books", "a"), R"({"title":"X","id":"a"})");
  EXPECT_EQ(Delete("books", ""), "0");
  EXPECT_EQ(GetText("books", ""), "<null> document '' deleted");
  EXPECT_EQ(GetText("books", "A"), R"({"id":"A","v":2})");
}

TEST_F(DocumentGetDelete, GetSharesTheResultBuffer) {
  const char *first = lexora_document_get("books", "a");
  const char *second = lexora_document_get("books", "b");
  EXPECT_EQ(first, second);
  EXPECT_STREQ(first, R"({"id":"b","t":"red"})");
  // Successful gets and deletes leave the error text alone.
  EXPECT_EQ(lexora_document_get("books", "nope"), nullptr);
  EXPECT_NE(lexora_document_get("books", "a"), nullptr);
  EXPECT_EQ(Delete("books", "b"), "0");
  EXPECT_STREQ(lexora_last_error(), "document 'nope' not found");
}

}  // namespace
