// An array of documents is read element by element; what it gives must be
// what a parse of the whole text gives: the same validity (an invalid text
// is reported as such even after a document failed its check), the same
// first failing document and message, the same ids and stored texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <yyjson.h>

#include "documents/documents.h"
#include "frame/frame.h"
#include "frame/json.h"

namespace {

struct Outcome {
  int64_t result;
  std::string message;  // only when result is -1
  std::vector<std::string> ids, raws;

  bool operator==(const Outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Outcome &o) {
  os << o.result << " '" << o.message << "'";
  for (size_t i = 0; i < o.ids.size(); ++i) os << " [" << o.ids[i] << "] " << o.raws[i];
  return os;
}

Outcome Read(const std::string &text) {
  lxr_error("%s", "");
  lxr_batch batch;
  Outcome o{lxr_batch_read(text.c_str(), "id", &batch), {}, {}, {}};
  if (o.result < 0) {
    o.message = s_error;
    return o;
  }
  for (size_t i = 0; i < batch.docs.count; ++i) {
    o.ids.push_back(batch.docs[i].slot_id);
    o.raws.push_back(std::string(batch.docs[i].raw, batch.docs[i].raw_len));
  }
  return o;
}

// What a parse of the whole text gives: validity from that parse, each
// element then read as a batch of one object (its compact text parses to
// the same value), a non-object element failing the document check.
Outcome Expected(const std::string &text) {
  lxr_json_doc whole(lxr_json_read(text.data(), text.size()));
  if (!whole) return {-1, "invalid JSON in documents_add", {}, {}};
  yyjson_val *root = whole.root();
  if (!yyjson_is_arr(root)) return Read(text);
  Outcome o{0, {}, {}, {}};
  size_t i, n;
  yyjson_val *element;
  yyjson_arr_foreach(root, i, n, element) {
    if (!yyjson_is_obj(element)) return {-1, "document missing primary key 'id'", {}, {}};
    char *one = yyjson_val_write(element, 0, nullptr);
    Outcome single = Read(one);
    free(one);
    if (single.result < 0) return single;
    o.ids.push_back(single.ids[0]);
    o.raws.push_back(single.raws[0]);
    ++o.result;
  }
  return o;
}

TEST(BatchRead, ArraysReadAsAWholeParseReadsThem) {
  const char *cases[] = {
      "[]",
      " \t\r\n[ \n]\n ",
      R"([{"id":1},{"id":"b","t":"x"}])",
      R"( [ {"id" : 1 } , {"id":"b"} ] )",
      // Brackets, quotes and escapes inside strings.
      R"([{"id":"a]","t":"}{[\"\\"},{"id":"\\","n":[[],{"k":"]]"}]}])",
      R"([{"id":"z\u0000b"}])",
      R"([{"id":1.5,"x":-0.0,"e":1e400}])",
      // A failed document, then a valid rest: its message.
      R"([1,{"id":2}])",
      R"([{"id":1},{"x":2},{"id":3}])",
      R"(["a"])",
      R"([null,true,false])",
      // A failed document, then an invalid rest: invalid JSON.
      R"([{"x":2},nul])",
      R"([{"x":2},{"id":1})",
      R"([{"x":2}] x)",
      // Invalid arrays.
      "[",
      "[ ",
      "[,]",
      "[1,]",
      "[,1]",
      R"([{"id":1},])",
      R"([{"id":1}{"id":2}])",
      R"([{"id":1}]])",
      R"([{"id":1]])",
      R"([{"id":"a}])",
      R"([{"id":"a\"}])",
      R"(["a" "b"])",
      R"([1 2])",
      "[tru]",
      "[01]",
      "[1}",
      "[\"\xff\"]",
      "[{\"id\":1}]\x0b",
  };
  for (const char *text : cases) EXPECT_EQ(Read(text), Expected(text)) << text;
}

// Every one-byte change of a few arrays, and random texts of their pieces.
TEST(BatchRead, ChangedArraysReadAsAWholeParseReadsThem) {
  const std::string bases[] = {
      R"([{"id":1,"title":"a \"b\" \\ c"},{"id":"x","n":[1,2,{"k":"]"}]},3,{"x":1},{"id":"z"}])",
      R"( [ {"id" : -2.5e1 , "t" : [ true , null ] } , { "id" : "q" } ] )",
  };
  const std::string bytes = "[]{}\",:\\ 1a-.e\nu0";
  for (const std::string &base : bases) {
    for (size_t at = 0; at <= base.size(); ++at) {
      for (char c : bytes) {
        std::string inserted = base;
        inserted.insert(at, 1, c);
        ASSERT_EQ(Read(inserted), Expected(inserted)) << inserted;
        if (at == base.size()) continue;
        std::string replaced = base;
        replaced[at] = c;
        ASSERT_EQ(Read(replaced), Expected(replaced)) << replaced;
      }
      if (at == base.size()) continue;
      std::string removed = base;
      removed.erase(at, 1);
      ASSERT_EQ(Read(removed), Expected(removed)) << removed;
    }
  }
  const std::vector<std::string> pieces = {
      "[", "]", "{", "}", ",", ":", " ", "\"id\"", "\"t\"", "1", "\"a\\\"]\"", "null",
      "{\"id\":7}", "[]", "\"\\\\\"", "\"",
  };
  std::mt19937 rng(7);
  for (int k = 0; k < 20000; ++k) {
    std::string text = "[";
    for (int n = static_cast<int>(rng() % 12); n > 0; --n) text += pieces[rng() % pieces.size()];
    if (rng() % 2) text += "]";
    ASSERT_EQ(Read(text), Expected(text)) << text;
  }
}

}  // namespace
