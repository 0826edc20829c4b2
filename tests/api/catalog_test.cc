// Index catalog operations: create, delete, list and statistics, their
// refusals in the order of their checks, and the JSON escaping of names.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "frame/alloc.h"
#include "frame/json.h"
#include "api/api.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "frame/outbuf.h"
#include "lexora.h"
#include "support/test_support.h"

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Drives the catalog through the public C calls and checks each outcome from several sides: the
// return value, the last error text, the registry's own records and count, and the files in the
// storage directory. Expected messages and JSON are mostly compared whole, so a change of wording
// or number format shows up here. The list and statistics calls share one result buffer, so some
// tests compare the returned pointer with it to tell a formed answer from a constant one. The
// escaping tests at the end need no index and call the escaper directly.
class CatalogTest : public LibraryTest {
 protected:
  // Copies the text at once, because a later list or statistics call writes its answer into the
  // same buffer.
  std::string List() { return lexora_indexes_list_json(); }
};

// The common tail of the name refusals below. They are compared in full, so this text must match
// the library's message to the byte.
const char kNameRule[] =
    "must not contain '/' or be '.' or '..', since it names the index's directory";

TEST_F(CatalogTest, CreateRefusalsInOrderOfChecks) {
  // Gives the duplicate rows something to collide with, and is the one index that may remain at
  // the end.
  ASSERT_EQ(lexora_index_create("taken", nullptr), 0);
  struct Case {
    const char *name;
    const char *primary_key;
    std::string error;
  };
  // A row that breaks two rules shows which check runs first: "taken" with the key "\xff" is both
  // a duplicate and not UTF-8, and must be reported as a duplicate.
  const std::vector<Case> cases = {
      {nullptr, nullptr, "index name empty"},
      {"", "pk", "index name empty"},
      {"a/b", nullptr, std::string("index name 'a/b' ") + kNameRule},
      {"/", nullptr, std::string("index name '/' ") + kNameRule},
      {".", nullptr, std::string("index name '.' ") + kNameRule},
      {"..", nullptr, std::string("index name '..' ") + kNameRule},
      // The name tests come before the duplicate test...
      {"taken/x", nullptr, std::string("index name 'taken/x' ") + kNameRule},
      // ...which comes before the primary-key test.
      {"taken", "\xff", "index 'taken' already exists"},
      {"taken", nullptr, "index 'taken' already exists"},
  };
  for (const Case &c : cases) {
    // The first row's name is null, so the trace needs a label in its place.
    SCOPED_TRACE(c.name ? c.name : "(null)");
    EXPECT_EQ(lexora_index_create(c.name, c.primary_key), -1);
    EXPECT_EQ(std::string(lexora_last_error()), c.error);
  }
  EXPECT_EQ(s_index_count, 1u);
  // Had "a/b" been used as a path, a directory "a" would now exist; the refusal must come before
  // anything is created on disk.
  EXPECT_FALSE(FileExists(dir_.file("a")));
}

TEST_F(CatalogTest, CreateRefusesLongAndNonUtf8Names) {
  // One byte more than the longest name allowed, which the next test shows being accepted.
  std::string too_long(256, 'x');
  struct Case {
    std::string name;
    const char *primary_key;
    const char *mentions;
  };
  // "bad\xc3" ends in a lead byte without its continuation byte. In the last row the name is fine
  // and the key is at fault.
  const std::vector<Case> cases = {
      {too_long, nullptr, "255"},
      {"bad\xc3", nullptr, "UTF-8"},
      {"bad\xc0\x80", nullptr, "UTF-8"},  // overlong NUL
      {"good", "key\xff", "UTF-8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name.substr(0, 16));
    EXPECT_EQ(lexora_index_create(c.name.c_str(), c.primary_key), -1);
    EXPECT_THAT(lexora_last_error(), HasSubstr(c.mentions));
    // The message quotes the index name even when the primary key is what was refused.
    EXPECT_THAT(lexora_last_error(), HasSubstr("'" + c.name + "'"));
  }
  EXPECT_EQ(s_index_count, 0u);
  EXPECT_EQ(List(), "[]");
}

TEST_F(CatalogTest, NamesNearTheRefusedOnesAreAccepted) {
  // Exactly 255 bytes, the upper limit. The other names come close to ".", ".." or a path
  // separator without being one; a backslash counts as an ordinary byte.
  std::string longest(255, 'y');
  for (const std::string &name : {longest, std::string("..."), std::string(".a"),
                                  std::string("a."), std::string("caf\xc3\xa9"),
                                  std::string("back\\slash")}) {
    EXPECT_EQ(lexora_index_create(name.c_str(), nullptr), 0) << name;
    lxr_index *index = lxr_index_find(name.c_str());
    ASSERT_NE(index, nullptr) << name;
    EXPECT_EQ(std::string(index->name), name);
  }
}

TEST_F(CatalogTest, PrimaryKeyNullEmptyAndCut) {
  std::string long_key(200, 'k');
  struct Case {
    const char *name;
    const char *primary_key;
    std::string stored;
  };
  // Null selects the default "id", while an empty string is kept as an empty key. The 200-byte key
  // is cut to its first 127 bytes without an error.
  const std::vector<Case> cases = {
      {"default", nullptr, "id"},
      {"empty", "", ""},
      {"custom", "sku", "sku"},
      {"long", long_key.c_str(), std::string(127, 'k')},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(lexora_index_create(c.name, c.primary_key), 0) << c.name;
    EXPECT_EQ(std::string(lxr_index_find(c.name)->primary_key), c.stored) << c.name;
  }
  // Entries appear in the order of creation, and the long key is listed in its cut form.
  EXPECT_EQ(List(), R"([{"name":"default","primary_key":"id"},)"
                    R"({"name":"empty","primary_key":""},)"
                    R"({"name":"custom","primary_key":"sku"},)"
                    R"({"name":"long","primary_key":")" +
                        std::string(127, 'k') + R"("}])");
}

// A key whose 127th byte lies inside a character is cut before that
// character: the cut key stays UTF-8, so the list can name the index and
// its meta.json reads back with the same key.
TEST_F(CatalogTest, PrimaryKeyIsNeverCutInsideACharacter) {
  struct Case {
    std::string given, stored;
  };
  // With a limit of 127 bytes, the two-byte character after 126 bytes would fill bytes 127 and
  // 128, so it is dropped whole. The four-byte one after 125 would fill 126 to 129 and goes too.
  // In the last row the character ends exactly at byte 127 and stays; only "z" is lost.
  const std::vector<Case> cases = {
      {std::string(126, 'k') + "\xC3\xA9" + "tail", std::string(126, 'k')},
      {std::string(125, 'k') + "\xF0\x9F\x98\x80", std::string(125, 'k')},
      {std::string(125, 'k') + "\xC3\xA9" + "z", std::string(125, 'k') + "\xC3\xA9"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string name = "cut" + std::to_string(i);
    ASSERT_EQ(lexora_index_create(name.c_str(), cases[i].given.c_str()), 0) << name;
    EXPECT_EQ(std::string(lxr_index_find(name.c_str())->primary_key), cases[i].stored) << name;
  }
  EXPECT_THAT(List(), HasSubstr("\"cut2\""));
  Restart();
  // An empty message shows that the reload found nothing to complain about in the stored names and
  // keys.
  EXPECT_STREQ(lexora_last_error(), "");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string name = "cut" + std::to_string(i);
    ASSERT_NE(lxr_index_find(name.c_str()), nullptr) << name;
    EXPECT_EQ(std::string(lxr_index_find(name.c_str())->primary_key), cases[i].stored) << name;
  }
}

TEST_F(CatalogTest, DeleteRefusals) {
  ASSERT_EQ(lexora_index_create("x", nullptr), 0);
  struct Case {
    const char *name;
    const char *error;
  };
  // Lookup is exact: with only "x" present, neither the other case "X" nor the longer "xx" finds
  // it.
  for (Case c : {Case{nullptr, "name NULL"}, Case{"", "index '' not found"},
                 Case{"X", "index 'X' not found"}, Case{"xx", "index 'xx' not found"}}) {
    EXPECT_EQ(lexora_index_delete(c.name), -1);
    EXPECT_STREQ(lexora_last_error(), c.error);
  }
  EXPECT_EQ(s_index_count, 1u);
}

TEST_F(CatalogTest, DeleteMovesTheLastIntoTheGap) {
  for (const char *name : {"a", "b", "c", "d"}) ASSERT_EQ(lexora_index_create(name, nullptr), 0);
  ASSERT_TRUE(FileExists(dir_.file("b/meta.json")));

  // From a, b, c, d the last entry d takes b's place, giving a, d, c. Deletion therefore does not
  // keep the order of creation.
  ASSERT_EQ(lexora_index_delete("b"), 0);
  EXPECT_EQ(List(), R"([{"name":"a","primary_key":"id"},{"name":"d","primary_key":"id"},)"
                    R"({"name":"c","primary_key":"id"}])");
  // The stored list must follow the registry's new order, since it is written from it.
  EXPECT_EQ(ReadFile(dir_.file("_indexes/list.json")), R"(["a","d","c"])");
  EXPECT_FALSE(FileExists(dir_.file("b")));

  // Deleting the last entry moves nothing; deleting the first moves the last.
  ASSERT_EQ(lexora_index_delete("c"), 0);
  EXPECT_EQ(ReadFile(dir_.file("_indexes/list.json")), R"(["a","d"])");
  ASSERT_EQ(lexora_index_create("e", nullptr), 0);
  // The list is a, d, e here; e moves into the first place, which leaves e, d.
  ASSERT_EQ(lexora_index_delete("a"), 0);
  EXPECT_EQ(ReadFile(dir_.file("_indexes/list.json")), R"(["e","d"])");
  EXPECT_EQ(s_index_count, 2u);
}

TEST_F(CatalogTest, ListWithNoIndexIsEmptyArrayInResultBuffer) {
  const char *text = lexora_indexes_list_json();
  EXPECT_EQ(text, s_result);
  EXPECT_STREQ(text, "[]");
}

TEST_F(CatalogTest, ListWriterFailureGivesTheConstantWithoutMessage) {
  // Create refuses such a name, but the registry accepts any record; the
  // JSON writer refuses text that is not UTF-8.
  ASSERT_EQ(lexora_index_create("fine", nullptr), 0);
  // Registers the record directly, which goes around the UTF-8 check of create.
  ASSERT_TRUE(lxr_index_register(lxr_index_new("bad\xff", nullptr)));
  // Plants a message so that the last check can tell "nothing reported" from "message replaced".
  lxr_error("earlier");
  const char *text = lexora_indexes_list_json();
  EXPECT_STREQ(text, "[]");
  // A different pointer proves that "[]" is the fallback constant and not a list formed in the
  // buffer.
  EXPECT_NE(text, s_result);
  EXPECT_STREQ(lexora_last_error(), "earlier");
}

TEST_F(CatalogTest, StatsRefusalsReturnTheConstantNull) {
  ASSERT_EQ(lexora_index_create("x", nullptr), 0);
  // Fills the shared buffer with a known text, so that a refusal that wrote to it would be
  // noticed.
  ASSERT_EQ(lexora_indexes_list_json(), s_result);
  std::string before = s_result;
  struct Case {
    const char *name;
    const char *error;
  };
  for (Case c : {Case{nullptr, "index_name NULL"}, Case{"", "index '' not found"},
                 Case{"y", "index 'y' not found"}}) {
    const char *text = lexora_index_stats_json(c.name);
    EXPECT_STREQ(text, "null");
    EXPECT_NE(text, s_result);
    EXPECT_STREQ(lexora_last_error(), c.error);
  }
  EXPECT_EQ(std::string(s_result), before);
}

TEST_F(CatalogTest, StatsOfNewIndex) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  // With no documents the average is given as 0.00, so the division by the document count must not
  // be carried out.
  EXPECT_EQ(Stats("books"),
            R"({"name":"books","primary_key":"id","document_count":0,"term_count":0,)"
            R"("total_tokens":0,"avg_doc_len":0.00,"bm25":{"k1":1.2,"b":0.75}})");
  EXPECT_EQ(lexora_index_stats_json("books"), s_result);
}

TEST_F(CatalogTest, StatsCountLiveDocumentsOnly) {
  ASSERT_EQ(lexora_index_create("n", nullptr), 0);
  // Tokens per document: x a b c (4), y a (2), z b c d e (5): 11 in all,
  // terms x y z a b c d e.
  ASSERT_EQ(lexora_documents_add("n", R"([{"id":"x","t":"a b c"},{"id":"y","t":"a"},)"
                                      R"({"id":"z","t":"b c d e"}])"),
            3);
  // The average is 11 / 3 = 3.666..., printed with two decimals as 3.67.
  EXPECT_EQ(Stats("n"),
            R"({"name":"n","primary_key":"id","document_count":3,"term_count":8,)"
            R"("total_tokens":11,"avg_doc_len":3.67,"bm25":{"k1":1.2,"b":0.75}})");
  ASSERT_EQ(lexora_document_delete("n", "z"), 0);
  // Without z's 5 tokens, 6 remain in 2 documents, an average of 3.00. The terms z, d and e had no
  // other document and leave the count; b and c stay because x holds them.
  EXPECT_EQ(Stats("n"),
            R"({"name":"n","primary_key":"id","document_count":2,"term_count":5,)"
            R"("total_tokens":6,"avg_doc_len":3.00,"bm25":{"k1":1.2,"b":0.75}})");
  ASSERT_EQ(lexora_document_delete("n", "x"), 0);
  ASSERT_EQ(lexora_document_delete("n", "y"), 0);
  EXPECT_EQ(Stats("n"),
            R"({"name":"n","primary_key":"id","document_count":0,"term_count":0,)"
            R"("total_tokens":0,"avg_doc_len":0.00,"bm25":{"k1":1.2,"b":0.75}})");
}

TEST_F(CatalogTest, StatsEscapeNameAndKeyAndStayValidJson) {
  // Mixes bytes that need an escape (quote, backslash, tab, 0x01, 0x1f) with bytes that pass
  // through unchanged (0x7f and a two-byte character).
  const std::string name = "q\"u\\o\tt\x01\x1f\x7f\xc3\xa9";
  const std::string key = "k\"\n";
  ASSERT_EQ(lexora_index_create(name.c_str(), key.c_str()), 0);
  std::string stats = Stats(name.c_str());
  EXPECT_THAT(stats, StartsWith("{\"name\":\"q\\\"u\\\\o\\tt\\u0001\\u001f\x7f\xc3\xa9\","
                                "\"primary_key\":\"k\\\"\\n\",\"document_count\":0,"));
  // Reading the text back checks that the escapes decode to the original bytes, beyond matching
  // the expected spelling.
  lxr_json_doc doc(lxr_json_read(stats.data(), stats.size()));
  ASSERT_TRUE(doc) << stats;
  EXPECT_EQ(std::string(yyjson_get_str(yyjson_obj_get(doc.root(), "name"))), name);
  EXPECT_EQ(std::string(yyjson_get_str(yyjson_obj_get(doc.root(), "primary_key"))), key);
}

TEST_F(CatalogTest, StatsOfLongestNameAllEscapedAreFormedInFull) {
  // 255 control bytes escape to six bytes each; nothing may cut the text.
  const std::string name(255, '\x02');
  // 127 bytes is the longest key stored uncut. Escaped, name and key take (255 + 127) * 6 = 2292
  // bytes.
  const std::string key(127, '\x03');
  ASSERT_EQ(lexora_index_create(name.c_str(), key.c_str()), 0);
  std::string escaped_name, escaped_key;
  for (int i = 0; i < 255; ++i) escaped_name += "\\u0002";
  for (int i = 0; i < 127; ++i) escaped_key += "\\u0003";
  EXPECT_EQ(Stats(name.c_str()),
            "{\"name\":\"" + escaped_name + "\",\"primary_key\":\"" + escaped_key +
                "\",\"document_count\":0,\"term_count\":0,\"total_tokens\":0,"
                "\"avg_doc_len\":0.00,\"bm25\":{\"k1\":1.2,\"b\":0.75}}");
}

// ---- lxr_json_escape ---------------------------------------------------------

std::string Escape(const std::string &text) {
  lxr_outbuf out;
  lxr_json_escape(text.c_str(), &out);
  uint64_t len = 0;
  // The finished text belongs to the caller, so it is copied by its length and then released with
  // lxr_free.
  char *done = lxr_outbuf_finish(&out, &len);
  std::string result(done, len);
  lxr_free(done);
  return result;
}

TEST(JsonEscape, EveryByteClass) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"\x01", "\\u0001"},
      {"\x0b", "\\u000b"},
      {"\x1a\x1f", "\\u001a\\u001f"},
      {"/", "/"},
      {" ~", " ~"},
      {"\x7f", "\x7f"},
      {"\x80\xc3\xa9\xff", "\x80\xc3\xa9\xff"},
      {"a\"b\\c\nd", "a\\\"b\\\\c\\nd"},
  };
  for (const Case &c : cases) EXPECT_EQ(Escape(c.in), c.out) << c.in;
}

TEST(JsonEscape, StopsAtTheFirstNul) {
  // The explicit length 5 keeps the zero byte and "cd" in the string; without it the string itself
  // would end at "ab" and the test would show nothing.
  EXPECT_EQ(Escape(std::string("ab\0cd", 5)), "ab");
}

}  // namespace
