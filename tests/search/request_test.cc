// lexora_search as a request: its checks, the clamping and windowing of limit
// and offset, the echo of the query, and the exact layout of the result and
// of its hits.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "search_test_util.h"

namespace {

// Five documents of equal score for "red" (same tokens but the one-token
// id), so that the ranking is the insertion order 1 to 5.
class SearchRequest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    ASSERT_EQ(lexora_index_create("books", nullptr), 0);
    ASSERT_EQ(lexora_documents_add("books", R"([{"id":"1","t":"red"},{"id":"2","t":"red"},)"
                                            R"({"id":"3","t":"red"},{"id":"4","t":"red"},)"
                                            R"({"id":"5","t":"red"},{"id":"6","t":"blue"}])"),
              6);
  }
  static std::string Hit(char id) { return std::string(R"({"id":")") + id + R"(","t":"red"})"; }
};

struct CheckCase {
  bool initialized;
  const char *index;
  const char *message;
};

TEST_F(SearchRequest, FailedChecksReturnNullText) {
  const CheckCase cases[] = {
      {false, "books", "not initialized"},
      {false, nullptr, "not initialized"},
      {true, nullptr, "index_name NULL"},
      {true, "nope", "index 'nope' not found"},
      {true, "BOOKS", "index 'BOOKS' not found"},
      {true, "books ", "index 'books ' not found"},
  };
  for (const CheckCase &c : cases) {
    SCOPED_TRACE(c.message);
    if (!c.initialized) lexora_cleanup();
    EXPECT_STREQ(lexora_search(c.index, "red", 0, 0), "null");
    EXPECT_STREQ(lexora_last_error(), c.message);
    if (!c.initialized) {
      ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    }
  }
}

struct WindowCase {
  int limit;
  int offset;
  const char *ranks;  // ids of the returned hits, in order
  int shown_limit;
  int shown_offset;
};

TEST_F(SearchRequest, WindowIsCutFromTheRanking) {
  const WindowCase cases[] = {
      {0, 0, "12345", 0, 0},
      {-5, 0, "12345", 0, 0},
      {2, 1, "23", 2, 1},
      {0, 10, "", 0, 10},
      {3, -3, "123", 3, 0},
      {10, 3, "45", 10, 3},
      {1, 4, "5", 1, 4},
      {0, 5, "", 0, 5},
      {INT_MAX, 1, "2345", INT_MAX, 1},
      // start + limit is computed in 64 bits: no wrap-around.
      {INT_MAX, INT_MAX, "", INT_MAX, INT_MAX},
      {INT_MIN, INT_MIN, "12345", 0, 0},
  };
  for (const WindowCase &c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + "/" + std::to_string(c.offset));
    std::string hits;
    for (const char *p = c.ranks; *p; ++p) hits += (hits.empty() ? "" : ",") + Hit(*p);
    EXPECT_EQ(WithoutTiming(Search("books", "red", c.limit, c.offset)),
              "{\"hits\":[" + hits + R"(],"query":"red","processingTimeMs":0,"limit":)" +
                  std::to_string(c.shown_limit) + ",\"offset\":" +
                  std::to_string(c.shown_offset) + ",\"totalHits\":5}");
  }
}

TEST_F(SearchRequest, ElapsedTimeIsANonNegativeReal) {
  std::string result = Search("books", "red blue zzzz", 0, 0);
  yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
  ASSERT_NE(doc, nullptr) << result;
  yyjson_val *root = yyjson_doc_get_root(doc);
  ASSERT_EQ(yyjson_obj_size(root), 6u);
  yyjson_val *time = yyjson_obj_get(root, "processingTimeMs");
  EXPECT_TRUE(yyjson_is_real(time));
  EXPECT_GE(yyjson_get_real(time), 0.0);
  yyjson_doc_free(doc);
}

struct NoHitCase {
  const char *query;  // may be null
  int limit;
  int offset;
  const char *expected;
};

TEST_F(SearchRequest, QueriesWithoutTokensGiveCompleteEmptyResults) {
  const NoHitCase cases[] = {
      {nullptr, 3, -1,
       R"({"hits":[],"query":"","processingTimeMs":0,"limit":3,"offset":0,"totalHits":0})"},
      {"", -2, 4,
       R"({"hits":[],"query":"","processingTimeMs":0,"limit":0,"offset":4,"totalHits":0})"},
      {"?!,. -+~", 0, 0,
       R"({"hits":[],"query":"?!,. -+~","processingTimeMs":0,"limit":0,"offset":0,"totalHits":0})"},
      {"zzz", 0, 0,
       R"({"hits":[],"query":"zzz","processingTimeMs":0,"limit":0,"offset":0,"totalHits":0})"},
  };
  for (const NoHitCase &c : cases) {
    SCOPED_TRACE(c.query ? c.query : "<null>");
    EXPECT_EQ(WithoutTiming(Search("books", c.query, c.limit, c.offset)), c.expected);
  }
}

TEST_F(SearchRequest, IndexWithoutLiveDocumentsHasNoHits) {
  ASSERT_EQ(lexora_index_create("empty", nullptr), 0);
  EXPECT_EQ(WithoutTiming(Search("empty", "red")),
            R"({"hits":[],"query":"red","processingTimeMs":0,"limit":0,"offset":0,"totalHits":0})");
  ASSERT_EQ(lexora_documents_add("empty", R"({"id":"x","t":"red"})"), 1);
  ASSERT_EQ(lexora_document_delete("empty", "x"), 0);
  EXPECT_EQ(WithoutTiming(Search("empty", "red")),
            R"({"hits":[],"query":"red","processingTimeMs":0,"limit":0,"offset":0,"totalHits":0})");
}

TEST_F(SearchRequest, QueryIsEchoedEscapedAndUnfolded) {
  const std::string query = "Say \"RED\"\\ \t/\n\x01\x1f caf\xc3\xa9";
  std::string result = Search("books", query.c_str(), 1);
  EXPECT_NE(result.find(R"("query":"Say \"RED\"\\ \t/\n)"), std::string::npos) << result;
  yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
  ASSERT_NE(doc, nullptr) << result;
  yyjson_val *echo = yyjson_obj_get(yyjson_doc_get_root(doc), "query");
  EXPECT_EQ(std::string(yyjson_get_str(echo), yyjson_get_len(echo)), query);
  yyjson_doc_free(doc);
  EXPECT_EQ(TotalHits(result), 5);  // "red" folds to the term
}

TEST_F(SearchRequest, InvalidUtf8QueryGivesNullAndSaysSo) {
  EXPECT_EQ(lexora_document_get("books", "nope"), nullptr);
  for (const char *query : {"red \xff", "caf\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
    lxr_error("marker");
    EXPECT_STREQ(lexora_search("books", query, 0, 0), "null") << query;
    EXPECT_STREQ(lexora_last_error(), "query is not valid UTF-8");
  }
  EXPECT_EQ(lexora_document_get("books", "nope"), nullptr);
  // A successful search leaves it alone too.
  EXPECT_EQ(TotalHits(Search("books", "red")), 5);
  EXPECT_STREQ(lexora_last_error(), "document 'nope' not found");
}

// The fast engine writes its result straight into the shared buffer; the
// reference has the JSON library write it. Both give the same bytes for
// queries that need escapes, hits of every stored form and every window,
// also when the query is a text the buffer returned before.
TEST_F(LibraryTest, BothEnginesWriteTheSameResult) {
  const lxr_engine engine = s_engine;
  ASSERT_EQ(lexora_index_create("docs", nullptr), 0);
  ASSERT_EQ(lexora_documents_add(
                "docs", R"([{"id":"a","t":"red \"q\" \\ \u0001 \u00e9","r":0.1,"big":1e300},)"
                        R"({"id":"b","t":"red","u":18446744073709551615,"n":[1,-2,{}]},)"
                        R"({"id":"c","t":"red red","z":-0.0}])"),
            3);
  const char *queries[] = {"red", "Say \"RED\"\\ \t/\n\x01\x1f\x7f caf\xc3\xa9", "re", "rde",
                           "zzz", ""};
  for (const char *query : queries) {
    for (int limit : {0, 1, 2}) {
      for (int offset : {0, 1, 5}) {
        SCOPED_TRACE(std::string(query) + " " + std::to_string(limit) + " " +
                     std::to_string(offset));
        s_engine = LXR_ENGINE_REFERENCE;
        std::string reference = WithoutTiming(Search("docs", query, limit, offset));
        s_engine = LXR_ENGINE_FAST;
        EXPECT_EQ(WithoutTiming(Search("docs", query, limit, offset)), reference);
      }
    }
  }
  // The query taken from the buffer, where the hits are written first.
  const std::string stored = lexora_document_get("docs", "b");
  s_engine = LXR_ENGINE_FAST;
  const char *in_buffer = lexora_document_get("docs", "b");
  std::string fast = WithoutTiming(lexora_search("docs", in_buffer, 0, 0));
  s_engine = LXR_ENGINE_REFERENCE;
  in_buffer = lexora_document_get("docs", "b");
  std::string reference = WithoutTiming(lexora_search("docs", in_buffer, 0, 0));
  s_engine = engine;
  EXPECT_EQ(fast, reference);
  EXPECT_EQ(TotalHits(fast), 3);
  EXPECT_NE(fast.find(R"("query":")" + std::string(R"({\"id\":\"b\")")), std::string::npos)
      << fast << " for " << stored;
}

TEST_F(SearchRequest, NextSearchOverwritesTheResult) {
  const char *first = lexora_search("books", "red", 1, 0);
  EXPECT_EQ(HitIds(first), std::vector<std::string>{"1"});
  const char *second = lexora_search("books", "blue", 0, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(HitIds(first), std::vector<std::string>{"6"});
}

// The hits array of a result: the text between "hits": and ,"query" (no
// fixture document holds that text).
std::string HitsText(const std::string &result) {
  size_t from = result.find("\"hits\":") + 7;
  return result.substr(from, result.find(",\"query\":") - from);
}

// What the result's writer makes of the stored texts of the result's hits,
// in its order: each parsed and written compactly, in a JSON array.
std::string WrittenHits(const std::string &result, const std::vector<std::string> &stored) {
  std::string out = "[";
  for (const std::string &id : HitIds(result)) {
    std::string text;
    for (const std::string &s : stored)
      if (s.find("\"id\":\"" + id + "\"") != std::string::npos ||
          s.find("\"id\" : \"" + id + "\"") != std::string::npos)
        text = s;
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, nullptr);
    char *written = yyjson_mut_write(copy, 0, nullptr);
    if (out.size() > 1) out += ',';
    out += written;
    free(written);
    yyjson_mut_doc_free(copy);
    yyjson_doc_free(doc);
  }
  return out + "]";
}

// A hit is its document as the writer writes it, whether its stored text is
// already in that form (a second search takes it as it is) or in another:
// reals and large integers in the serializer's forms, and texts of a
// docs.json written by hand, with spaces, escapes the writer does not use
// and numbers in other forms. A changed text is found out afresh.
TEST_F(LibraryTest, HitsAreTheirDocumentsAsTheWriterWritesThem) {
  const char *added[] = {
      R"({"id":"a","t":"needle","n":[1,-2,0,true,false,null,{},[]]})",
      R"({"id":"b","t":"needle","r":0.1,"z":-0.0,"big":1e300,"half":1.5})",
      R"({"id":"c","t":"needle","u":18446744073709551615,"s":-9223372036854775808,"f":1e20})",
      R"({"id":"d","t":"needle \"q\" \\ \u0001 / \u00e9 \ud83d\ude00","e":{"k":{"k":[["x"]]}}})",
  };
  std::string batch = "[";
  for (const char *doc : added) batch += std::string(batch.size() > 1 ? "," : "") + doc;
  ASSERT_EQ(lexora_index_create("docs", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("docs", (batch + "]").c_str()), 4);
  std::vector<std::string> stored;
  for (const char *id : {"a", "b", "c", "d"}) stored.push_back(lexora_document_get("docs", id));
    for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::string result = Search("docs", "needle");
    ASSERT_EQ(HitIds(result).size(), 4u);
    ASSERT_EQ(HitsText(result), WrittenHits(result, stored));
  }
  // A replaced document is written from its new text, an emptied slot gives no hit.
  ASSERT_EQ(lexora_documents_add("docs", R"([{"id":"a","t":"needle","r":2.5e-8}])"), 1);
  ASSERT_EQ(lexora_document_delete("docs", "c"), 0);
  stored = {lexora_document_get("docs", "a"), stored[1], stored[3]};
  for (int round = 0; round < 2; ++round) {
    std::string result = Search("docs", "needle");
    std::vector<std::string> ids = HitIds(result);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_EQ(std::count(ids.begin(), ids.end(), "c"), 0);
    ASSERT_EQ(HitsText(result), WrittenHits(result, stored));
  }

  // Stored texts in forms of their own, as a docs.json written elsewhere
  // may hold them, opened from that docs.json and then from the snapshot
  // written after it.
  const std::vector<std::string> own = {
      R"({ "id" : "x", "t" : "needle" })",
      R"({"id":"y","t":"needle","n":1.0,"m":1E2,"k":-0,"s":"\/é"})",
      R"({"id":"z","t":"needle"})",
  };
  std::string docs = "[";
  for (const std::string &text : own) {
    yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *element = yyjson_mut_obj(d);
    yyjson_mut_doc_set_root(d, element);
    yyjson_doc *parsed = yyjson_read(text.data(), text.size(), 0);
    yyjson_mut_obj_add_strcpy(d, element, "__id",
                              yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(parsed), "id")));
    yyjson_doc_free(parsed);
    yyjson_mut_obj_add_strncpy(d, element, "raw", text.data(), text.size());
    char *written = yyjson_mut_write(d, 0, nullptr);
    docs += std::string(docs.size() > 1 ? "," : "") + written;
    free(written);
    yyjson_mut_doc_free(d);
  }
  ASSERT_EQ(lexora_index_create("own", nullptr), 0);
  lexora_cleanup();
  WriteFile(dir_.file("own/docs.json"), docs + "]");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "from docs.json" : "from the snapshot");
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    ASSERT_EQ(std::string(lexora_document_get("own", "x")), own[0]);
    for (int round = 0; round < 2; ++round) {
      std::string result = Search("own", "needle");
      ASSERT_EQ(HitIds(result).size(), 3u);
      ASSERT_EQ(HitsText(result), WrittenHits(result, own));
    }
    lexora_cleanup();
  }
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
}

// The hits rest on the JSON library writing a parsed document and its
// mutable copy alike: a table of the number and string forms that matter,
// then random documents of every kind of value.
std::string RandomValue(std::mt19937 &rng, int depth) {
  static const char *const kNumbers[] = {
      "0", "-0", "-0.0", "0e0", "1E+2", "1.5e-300", "0.1", "2.5e-8", "1e300", "-1e-320",
      "9007199254740993", "9223372036854775807", "-9223372036854775808",
      "18446744073709551615", "18446744073709551616", "12345678901234567890", "1.0", "100"};
  static const char *const kStrings[] = {
      R"("")", R"("plain")", R"("\"\\\/\b\f\n\r\t")", R"("\u0000\u001f\u007f")",
      R"("\u00e9\ud83d\ude00")", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", R"("<\/script>")"};
  int kind = static_cast<int>(rng() % (depth > 3 ? 5 : 7));
  switch (kind) {
    case 0: return "null";
    case 1: return rng() % 2 ? "true" : "false";
    case 2: {
      if (rng() % 2) return kNumbers[rng() % std::size(kNumbers)];
      char text[64];
      double d = std::ldexp(static_cast<double>(rng()) - 2147483648.0, static_cast<int>(rng() % 200) - 100);
      std::snprintf(text, sizeof text, rng() % 2 ? "%.17g" : "%.6g", d);
      return text;
    }
    case 3:
    case 4: return kStrings[rng() % std::size(kStrings)];
    default: {
      bool object = kind == 5;
      std::string out = object ? "{" : "[";
      for (uint32_t n = rng() % 5, i = 0; i < n; ++i) {
        if (i) out += ',';
        if (object) out += std::string(kStrings[rng() % std::size(kStrings)]) + ":";
        out += RandomValue(rng, depth + 1);
      }
      return out + (object ? "}" : "]");
    }
  }
}

// The fast engine writes the result's numbers one by one: the library's
// number writer gives what its document writer gives for the same value.
TEST(JsonWriter, WritesANumberAloneAsInADocument) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 3000; ++i) {
    uint64_t bits = rng();
    double x = i % 3 == 0 ? std::ldexp(static_cast<double>(bits >> 11), -static_cast<int>(bits % 80))
                          : static_cast<double>(bits % 100000) / 1000;
    if (!std::isfinite(x)) continue;
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);
    yyjson_mut_obj_add_real(doc, root, "x", x);
    yyjson_mut_obj_add_sint(doc, root, "n", static_cast<int64_t>(bits));
    char *written = yyjson_mut_write(doc, 0, nullptr);
    yyjson_val real, sint;
    unsafe_yyjson_set_real(&real, x);
    unsafe_yyjson_set_sint(&sint, static_cast<int64_t>(bits));
    char a[40], b[40];
    *yyjson_write_number(&real, a) = '\0';
    *yyjson_write_number(&sint, b) = '\0';
    EXPECT_EQ(std::string(written), std::string("{\"x\":") + a + ",\"n\":" + b + "}");
    free(written);
    yyjson_mut_doc_free(doc);
  }
}

TEST(JsonWriter, WritesAParsedDocumentAsItsMutableCopy) {
  std::mt19937 rng(7);
  int written = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string text = RandomValue(rng, 0);
    yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
    if (doc == nullptr) continue;  // a number beyond the reals
    yyjson_mut_doc *copy = yyjson_doc_mut_copy(doc, nullptr);
    char *a = yyjson_write(doc, 0, nullptr);
    char *b = yyjson_mut_write(copy, 0, nullptr);
    ASSERT_TRUE(a && b) << text;
    EXPECT_STREQ(a, b) << text;
    ++written;
    free(a);
    free(b);
    yyjson_mut_doc_free(copy);
    yyjson_doc_free(doc);
  }
  EXPECT_GT(written, 2500);
}

}  // namespace
