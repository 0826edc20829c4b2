// The check that lets a search put a stored text into its result without
// parsing and writing it: every text it accepts must be exactly what the
// writer makes of the text's parse, and the texts the serializer stores for
// plain documents must be accepted.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "documents/documents.h"
#include "frame/json.h"
#include "frame/memory.h"
#include "search/search.h"

namespace {

bool Accepted(const std::string &text) {
  return lxr_json_in_written_form(text.data(), text.size());
}

// The writer's bytes for the text's parse, or "<no parse>".
std::string Rewritten(const std::string &text) {
  lxr_json_doc doc(lxr_json_read(text.data(), text.size()));
  if (!doc) return "<no parse>";
  size_t len = 0;
  lxr_text written(lxr_json_write(doc.get(), &len));
  return written ? std::string(written.get(), len) : "<no write>";
}

TEST(WrittenForm, AcceptsOnlyTheNarrowFormAndEveryAcceptedTextIsTheWritersOwn) {
  struct Case {
    const char *text;
    bool accepted;
  };
  const Case cases[] = {
      {R"({"id":"d1","title":"a b","n":42,"neg":-7,"zero":0})", true},
      {R"({"a":[1,[2,{}],[]],"b":{"c":null,"d":true,"e":false},"a":"dup"})", true},
      {R"({"big":999999999999999999,"small":-999999999999999999})", true},
      {R"({"s":"  spaces and ~!@#$%^&*()_+{}[]:;'<>,.?/ inside "})", true},
      {R"([])", true},
      {R"("just a string")", true},
      {R"(17)", true},
      {R"({"":""})", true},
      // Left to the parse: numbers the writer may change, escapes, bytes
      // outside printable ASCII, whitespace, more than 64 levels.
      {R"({"r":3.5})", false},
      {R"({"r":1e5})", false},
      {R"({"r":2E5})", false},
      {R"({"z":-0})", false},
      {R"({"l":0123})", false},
      {R"({"l":-01})", false},
      {R"({"huge":1234567890123456789})", false},
      {R"({"e":"a\"b"})", false},
      {R"({"e":"a\\b"})", false},
      {R"({"e":"\u00e9"})", false},
      {"{\"e\":\"\xc3\xa9\"}", false},
      {"{\"e\":\"\x7f\"}", false},
      {"{\"e\":\"tab\there\"}", false},
      {R"({ "a":1})", false},
      {R"({"a": 1})", false},
      {R"({"a":1} )", false},
      // Not JSON at all.
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a"1})", false},
      {R"({"a":1)", false},
      {R"({"a":1}})", false},
      {R"({"a":1}{})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":truex})", false},
      {R"({"a":-})", false},
      {R"({1:2})", false},
      {R"({"a":"open)", false},
      {R"()", false},
      {R"(])", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Accepted(c.text), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(Rewritten(c.text), c.text);
    }
  }
  std::string deep(64, '['), deeper(65, '[');
  deep += std::string(64, ']');
  deeper += std::string(65, ']');
  EXPECT_TRUE(Accepted(deep));
  EXPECT_FALSE(Accepted(deeper));
  // A zero byte inside the text's length.
  EXPECT_FALSE(Accepted(std::string("{\"a\":\"x\0y\"}", 11)));
}

// Texts made of JSON's pieces in random order, and plain documents with one
// byte changed, inserted or removed: whatever is accepted parses and is
// written back byte for byte.
TEST(WrittenForm, NoAcceptedTextDiffersFromItsRewrite) {
  const std::vector<std::string> pieces = {
      "{", "}", "[", "]", ",", ":", "\"k\"", "\"\"", "\"a b\"", "0", "-0", "7", "-12", "01",
      "3.5", "1e2", "true", "false", "null", " ", "\"\\n\"", "\xc3\xa9", "x"};
  std::mt19937 rng(11);
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
    if (!Accepted(text)) continue;
    ++accepted;
    ASSERT_EQ(Rewritten(text), text);
  }
  EXPECT_GT(accepted, 1000);  // the generator reaches the accepted form

  const std::string plain = R"({"id":"d7","title":"red fox","tags":["a",1,-2],"n":{"m":null}})";
  ASSERT_TRUE(Accepted(plain));
  for (size_t at = 0; at <= plain.size(); ++at) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = plain, inserted = plain;
      inserted.insert(at, 1, static_cast<char>(c));
      if (at < plain.size()) changed[at] = static_cast<char>(c);
      for (const std::string &text : {changed, inserted}) {
        if (Accepted(text)) {
          ASSERT_EQ(Rewritten(text), text) << at << " " << c;
        }
      }
    }
    if (at < plain.size()) {
      std::string removed = plain;
      removed.erase(at, 1);
      if (Accepted(removed)) {
        ASSERT_EQ(Rewritten(removed), removed) << at;
      }
    }
  }
}

// What the serializer stores for documents of strings, integers and the
// literals is accepted, so that their first hit is not parsed.
TEST(WrittenForm, TheSerializersTextOfAPlainDocumentIsAccepted) {
  const char *inputs[] = {
      R"({ "id" : "b1", "title": "The Hobbit", "year": 1937, "tags": ["x", "y"] })",
      R"({"id":2,"n":-40,"ok":true,"none":null,"nested":{"deep":[[],{}]}})",
  };
  for (const char *input : inputs) {
    SCOPED_TRACE(input);
    lxr_json_doc doc(lxr_json_read(input, std::strlen(input)));
    ASSERT_TRUE(doc);
    uint64_t len = 0;
    lxr_text stored(lxr_val_to_json(yyjson_doc_get_root(doc.get()), &len));
    ASSERT_TRUE(stored);
    const std::string text(stored.get(), len);
    EXPECT_TRUE(Accepted(text)) << text;
    EXPECT_EQ(Rewritten(text), text);
  }
}

}  // namespace
