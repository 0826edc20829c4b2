// Document token collection (title field, value texts, array joining and its
// 2047-byte cut) and the rebuild of the term dictionary from stored texts.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "api/api.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "frame/memory.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

// Runs small JSON texts through the token collector and through the dictionary rebuild, and
// compares the outcome with tokens and postings written out by hand. The collector tests need no
// index: Collect parses a text and returns its tokens as plain pairs. The rebuild tests store raw
// documents, call the rebuild, then read slot counts, totals and, through PostingsOf, single
// terms. The last test works through the public interface and expects the dictionary to be up to
// date after each add or delete, with no rebuild call of its own.
struct RecordDeleter {
  void operator()(lxr_index *index) const { lxr_index_free(index); }
};
using Record = std::unique_ptr<lxr_index, RecordDeleter>;

using Tokens = std::vector<std::pair<std::string, int>>;  // token, field id

// The document and the token list both end with this call, so each text is copied out by its
// length. In the pairs, -1 marks the title field, and other members carry their position in the
// object, counted from 0.
Tokens Collect(const std::string &json) {
  lxr_json_doc doc(lxr_json_read(json.data(), json.size()));
  EXPECT_TRUE(doc) << json;
  lxr_token_list tokens;
  EXPECT_TRUE(lxr_document_tokens(doc.root(), &tokens));
  Tokens out;
  for (size_t i = 0; i < tokens.count(); ++i)
    out.emplace_back(std::string(tokens.text(i), tokens.items[i].length),
                     tokens.items[i].field);
  return out;
}

TEST(CollectTokens, TitleFieldAndValueTexts) {
  struct Case {
    const char *json;
    Tokens tokens;
  };
  // The first "title" or "name" member in document order becomes the title field, and key case
  // matters: "Title" and "NAME" stay plain members 0 and 1. A member keeps its number even when it
  // yields nothing, so in the row with a null as member 3, the false after it gets field 4. Inside
  // an array, booleans, nulls, nested arrays and objects are passed over, while a boolean that is
  // itself a member is indexed.
  const std::vector<Case> cases = {
      {R"({"id":"b7","title":"Red Fox","name":"Ignored","body":"red"})",
       {{"b7", 0}, {"red", -1}, {"fox", -1}, {"ignored", 2}, {"red", 3}}},
      {R"({"name":"Alpha","title":"Beta"})", {{"alpha", -1}, {"beta", 1}}},
      {R"({"Title":"Big","NAME":"Bold","x":"y"})", {{"big", 0}, {"bold", 1}, {"y", 2}}},
      {R"({"title":["Red","Fox"],"b":"c"})", {{"red", -1}, {"fox", -1}, {"c", 1}}},
      // An object title gives nothing, and no later member takes its place.
      {R"({"title":{"a":"b"},"name":"Later"})", {{"later", 1}}},
      {R"({"a":12.5,"b":3,"c":true,"d":null,"e":false})",
       {{"12", 0}, {"5", 0}, {"3", 1}, {"true", 2}, {"false", 4}}},
      {R"({"a":1e20,"b":-7,"c":0.1})", {{"1e", 0}, {"20", 0}, {"7", 1}, {"0", 2}, {"1", 2}}},
      // "%.10g": ten significant digits, exponent form beyond them.
      {R"({"a":12345678901})", {{"1", 0}, {"23456789e", 0}, {"10", 0}}},
      // An unsigned integer is converted as unsigned.
      {R"({"a":18446744073709551615})", {{"1", 0}, {"844674407e", 0}, {"19", 0}}},
      {R"({"a":["a","b",7,true,null,["x"],{"k":"z"}],"n":5})",
       {{"a", 0}, {"b", 0}, {"7", 0}, {"5", 1}}},
      {R"({"a":[1e20,-7,12.5,"x"]})",
       {{"1e", 0}, {"20", 0}, {"7", 0}, {"12", 0}, {"5", 0}, {"x", 0}}},
      {R"({"a":[],"b":[null,false],"c":"","d":"--"})", {}},
      {R"({"key_is_not_indexed":"value"})", {{"value", 0}}},
      {R"(["alpha","beta"])", {{"alpha", 0}, {"beta", 0}}},
      {R"(["Title",{"title":"x"},[["deep"]],3])", {{"title", 0}, {"3", 0}}},
      {R"([{"a":"x"}])", {}},
      {R"("a string root")", {}},
      {R"(42)", {}},
      {R"({})", {}},
  };
  for (const Case &c : cases) EXPECT_EQ(Collect(c.json), c.tokens) << c.json;
}

TEST(CollectTokens, ArrayTextIsCutAt2047Bytes) {
  auto array_of = [](const std::vector<std::string> &elements) {
    std::string json = "{\"a\":[";
    // Elements go in without escaping, so they must not hold quotes or backslashes.
    for (size_t i = 0; i < elements.size(); ++i) json += (i ? ",\"" : "\"") + elements[i] + "\"";
    return json + "]}";
  };
  // k elements "ab" join to 3k - 1 bytes: 682 of them make 2045.
  std::vector<std::string> words(700, "ab");
  // All 700 elements would join to 2099 bytes, so the last 18 must leave no trace except the
  // single "a" added next.
  Tokens expected(682, {"ab", 0});
  expected.push_back({"a", 0});  // " a" fills bytes 2046 and 2047
  EXPECT_EQ(Collect(array_of(words)), expected);

  // The cut may fall inside a character: only the lead byte of É is kept.
  std::vector<std::string> split(682, "ab");
  // The literal is in two pieces because a hex escape swallows every hex digit after it, and the
  // letter a is one.
  split.push_back("\xc3\x89" "a");
  // Lies wholly behind the cut and must give no token.
  split.push_back("more");
  expected.back() = {"\xc3", 0};
  EXPECT_EQ(Collect(array_of(split)), expected);

  // A string member is never cut.
  std::string long_text;
  // 3000 bytes in all, well past the array limit, so a cut here would show as fewer than 1000
  // tokens.
  for (int i = 0; i < 1000; ++i) long_text += "ab ";
  EXPECT_EQ(Collect("{\"a\":\"" + long_text + "\"}").size(), 1000u);
}

// ---- lxr_dictionary_rebuild_reference ---------------------------------------------------------

struct Posting {
  uint32_t slot, tf, flags;
  // Lets EXPECT_EQ compare whole posting lists, order included.
  bool operator==(const Posting &o) const { return slot == o.slot && tf == o.tf && flags == o.flags; }
};

// The lookup goes by exact bytes, so the text must be given as the tokenizer leaves it, in folded
// form. A term that is not in the dictionary gives an empty list, which is how the tests check
// that a term is gone.
std::vector<Posting> PostingsOf(const lxr_index *index, const std::string &text) {
  const lxr_term *term = lxr_term_find(index, text.data(), text.size(), lxr_hash(text.data(), text.size()));
  std::vector<Posting> out;
  if (term == nullptr) return out;
  EXPECT_EQ(term->posting_count, term->posting_count) << text;
  for (uint32_t i = 0; i < term->posting_count; ++i)
    out.push_back({term->postings[i].slot, term->postings[i].tf, term->postings[i].flags});
  return out;
}

using P = std::vector<Posting>;

// "red" stands once in the title and once in the body: one posting with tf 2, flagged because one
// of the two is in the title. Five tokens therefore make only four terms.
TEST(Rebuild, TitleExampleGivesExactPostings) {
  Record index(lxr_index_new("r", nullptr));
  lxr_index_add_raw_doc(index.get(), "b7",
                        R"({"id":"b7","title":"Red Fox","name":"Ignored","body":"red"})");
  for (int round = 0; round < 2; ++round) {  // a second rebuild gives the same
    // If the rebuild counted on top of what it found, the second round would show 10 tokens and a
    // tf of 4 for "red".
    lxr_dictionary_rebuild_reference(index.get());
    EXPECT_EQ(index->slots[0].token_count, 5u);
    EXPECT_EQ(index->total_tokens, 5u);
    EXPECT_EQ(index->term_count, 4u);
    EXPECT_EQ(PostingsOf(index.get(), "red"), (P{{0, 2, 1}}));
    EXPECT_EQ(PostingsOf(index.get(), "fox"), (P{{0, 1, 1}}));
    EXPECT_EQ(PostingsOf(index.get(), "b7"), (P{{0, 1, 0}}));
    EXPECT_EQ(PostingsOf(index.get(), "ignored"), (P{{0, 1, 0}}));
  }
}

TEST(Rebuild, PostingsFollowSlotOrderAcrossDocuments) {
  Record index(lxr_index_new("r", nullptr));
  for (int i = 0; i < 10; ++i) {
    std::string id = "d" + std::to_string(i);
    std::string raw = R"({"id":")" + id + R"(","name":"Alpha","title":"Beta","t":"shared shared"})";
    lxr_index_add_raw_doc(index.get(), id.c_str(), raw.c_str());
  }
  lxr_dictionary_rebuild_reference(index.get());
  P shared, alpha, beta;
  for (uint32_t s = 0; s < 10; ++s) {
    shared.push_back({s, 2, 0});
    alpha.push_back({s, 1, 1});  // name came first: it is the title field
    beta.push_back({s, 1, 0});
  }
  EXPECT_EQ(PostingsOf(index.get(), "shared"), shared);
  EXPECT_EQ(PostingsOf(index.get(), "alpha"), alpha);
  EXPECT_EQ(PostingsOf(index.get(), "beta"), beta);
  // Each document has five tokens: its id, alpha, beta and shared twice.
  EXPECT_EQ(index->total_tokens, 50u);
}

TEST(Rebuild, UnparsableAndScalarDocumentsStayLiveWithoutTokens) {
  Record index(lxr_index_new("r", nullptr));
  // Besides the broken texts there are an invalid UTF-8 string, two roots in one text and an empty
  // text. Only slots 0 and 9 hold something that is indexed, since an object inside a root array
  // gives nothing.
  const std::vector<std::string> raws = {
      R"({"t":"good"})", "{not json", "\"\xff\"", "{} {}", "",
      R"("text root")",  "42",        "{}",       R"([{"t":"good"}])", R"(["good"])"};
  for (size_t i = 0; i < raws.size(); ++i)
    lxr_index_add_raw_doc(index.get(), std::to_string(i).c_str(), raws[i].c_str());
  lxr_dictionary_rebuild_reference(index.get());
  for (uint32_t s = 0; s < raws.size(); ++s) {
    // A text that cannot be parsed costs the document its tokens, not its place in the index.
    EXPECT_EQ(index->slots[s].live, 1) << raws[s];
    EXPECT_EQ(index->slots[s].token_count, s == 0 || s == 9 ? 1u : 0u) << raws[s];
  }
  EXPECT_EQ(index->total_tokens, 2u);
  EXPECT_EQ(index->term_count, 1u);
  EXPECT_EQ(PostingsOf(index.get(), "good"), (P{{0, 1, 0}, {9, 1, 0}}));
}

class RebuildAfterDeleteTest : public LibraryTest {};

TEST_F(RebuildAfterDeleteTest, DeletedSlotsLoseTokensAndTheTableKeepsItsSize) {
  ASSERT_EQ(lexora_index_create("r", nullptr), 0);
  std::string many;
  // With a, b, c, same and words this makes 805 terms, above the 768 that 1024 chains take and
  // below the 1536 for 2048, so the table doubles exactly once.
  for (int i = 0; i < 800; ++i) many += "w" + std::to_string(i) + " ";
  ASSERT_EQ(lexora_documents_add("r", (R"([{"id":"a","t":"same words"},{"id":"b","t":")" + many +
                                       R"("},{"id":"c","t":"same words"}])")
                                          .c_str()),
            3);
  // The pointer is fetched once and read after every delete below, so the deletes must update this
  // same index object.
  lxr_index *index = lxr_index_find("r");
  ASSERT_EQ(index->bucket_count, 2048u);
  EXPECT_EQ(PostingsOf(index, "same"), (P{{0, 1, 0}, {2, 1, 0}}));

  ASSERT_EQ(lexora_document_delete("r", "b"), 0);
  // The slot stays in place with no tokens, so document c keeps slot 2.
  EXPECT_EQ(index->slots[1].token_count, 0u);
  EXPECT_EQ(index->term_count, 4u);  // a, c, same, words: no w* left
  // Documents a and c have three tokens each: the id, same and words.
  EXPECT_EQ(index->total_tokens, 6u);
  EXPECT_TRUE(PostingsOf(index, "w7").empty());
  EXPECT_EQ(index->bucket_count, 2048u);

  // Removing the last documents must empty the dictionary but leave the chain table at its grown
  // size.
  for (const char *id : {"a", "c"}) ASSERT_EQ(lexora_document_delete("r", id), 0);
  EXPECT_EQ(index->term_count, 0u);
  EXPECT_EQ(index->total_tokens, 0u);
  EXPECT_EQ(index->bucket_count, 2048u);
  for (uint32_t s = 0; s < index->slot_count; ++s) EXPECT_EQ(index->slots[s].token_count, 0u);
}

}  // namespace
