// What an add keeps exactly or refuses whole: zero bytes in member values and
// keys are kept (as \u0000) through get, search, docs.json and a restart; an
// id holding one is refused; a document whose stored text would not fit a
// returned text is refused; a search result that would not fit fails with a
// message instead of coming back cut.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "api/api.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

class Limits : public LibraryTest {
 protected:
  std::string Get(const char *id) {
    const char *text = lexora_document_get("books", id);
    return text ? text : "<null>";
  }
};

TEST_F(Limits, ZeroBytesInValuesAndKeysRoundTrip) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  const char doc[] = R"({"id":"x","t":"before\u0000after secret","k\u0000ey":["a\u0000b"]})";
  ASSERT_EQ(lexora_documents_add("books", doc), 1);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "as added" : "after a restart");
    EXPECT_EQ(Get("x"), doc);
    // The zero byte separates words: the text after it is found too.
    for (const char *query : {"before", "after", "secret", "a", "b"}) {
      std::string result = lexora_search("books", query, 0, 0);
      EXPECT_NE(result.find("\"totalHits\":1"), std::string::npos) << query << ": " << result;
      EXPECT_NE(result.find(R"("t":"before\u0000after secret")"), std::string::npos) << result;
    }
    EXPECT_NE(ReadFile(dir_.file("books/docs.json")).find(R"(before\\u0000after secret)"),
              std::string::npos);
    Restart();
  }
}

TEST_F(Limits, AnIdHoldingAZeroByteIsRefusedWithItsBatch) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"a","v":1})"), 1);
  const std::string docs = ReadFile(dir_.file("books/docs.json"));
  EXPECT_EQ(lexora_documents_add("books", R"([{"id":"b"},{"id":"a\u0000c","v":2}])"), -1);
  EXPECT_STREQ(lexora_last_error(), "document id 'a' holds U+0000, which an id cannot");
  EXPECT_EQ(Get("a"), R"({"id":"a","v":1})");
  EXPECT_EQ(Get("b"), "<null>");
  EXPECT_EQ(ReadFile(dir_.file("books/docs.json")), docs);
}

TEST_F(Limits, ADocumentThatCouldNotBeReturnedWholeIsRefused) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  // {"id":"big","t":"..."} is 19 bytes around the text: the largest text that
  // fits leaves the stored document at exactly the limit.
  const size_t room = LXR_RESULT_MAX - 19;
  const std::string fits = R"({"id":"big","t":")" + std::string(room, 'a') + "\"}";
  const std::string over = R"([{"id":"small"},{"id":"big","t":")" + std::string(room + 1, 'a') +
                           "\"}]";
  EXPECT_EQ(lexora_documents_add("books", over.c_str()), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "document 'big' is 33554432 bytes stored, more than the limit of 33554431 bytes");
  EXPECT_EQ(Get("small"), "<null>");
  ASSERT_EQ(lexora_documents_add("books", fits.c_str()), 1);
  EXPECT_EQ(Get("big").size(), LXR_RESULT_MAX);
}

TEST_F(Limits, ASearchResultThatWouldNotFitFailsAndAsksForFewerHits) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  const std::string body(9 << 20, 'x');
  for (int i = 0; i < 4; ++i) {
    const std::string doc = R"({"id":")" + std::to_string(i) + R"(","t":"word )" + body + "\"}";
    ASSERT_EQ(lexora_documents_add("books", doc.c_str()), 1);
  }
  // The length named is the whole result's, also where it is measured
  // rather than written: the four texts in their frame, with the elapsed
  // time in some digits.
  size_t framed = std::string(R"({"hits":[],"query":"word","processingTimeMs":)").size() +
                  std::string(R"(,"limit":0,"offset":0,"totalHits":4})").size() + 3;
  for (int i = 0; i < 4; ++i)
    framed += std::strlen(lexora_document_get("books", std::to_string(i).c_str()));
  const lxr_engine engine = s_engine;
  for (lxr_engine e : {LXR_ENGINE_FAST, LXR_ENGINE_REFERENCE}) {
    s_engine = e;
    EXPECT_STREQ(lexora_search("books", "word", 0, 0), "null");
    const std::string error = lexora_last_error();
    const std::string head = "the search result is ";
    ASSERT_EQ(error.rfind(head, 0), 0u) << error;
    EXPECT_NE(error.find("ask for fewer hits"), std::string::npos) << error;
    const size_t named = std::stoull(error.substr(head.size()));
    EXPECT_GE(named, framed + 1) << error;
    EXPECT_LE(named, framed + 24) << error;
  }
  s_engine = engine;
  // A smaller window fits.
  std::string two = lexora_search("books", "word", 2, 0);
  EXPECT_NE(two.find("\"totalHits\":4"), std::string::npos);
}

}  // namespace
