// The stored tree: the exact bytes of list.json, docs.json and meta.json
// after each kind of change, their escaping, the order in which a change
// writes them, what a failed write leaves, deletion, and the round trip
// through a restart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <yyjson.h>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

// What the JSON library's writer makes of docs.json's array: the expected
// bytes come from the writer itself rather than from a guess at its escaping.
std::string WriterDocsJson(const std::vector<std::pair<std::string, std::string>> &docs) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_arr(doc);
  yyjson_mut_doc_set_root(doc, root);
  for (const auto &[id, raw] : docs) {
    yyjson_mut_val *entry = yyjson_mut_arr_add_obj(doc, root);
    yyjson_mut_obj_add_strn(doc, entry, "__id", id.data(), id.size());
    yyjson_mut_obj_add_strn(doc, entry, "raw", raw.data(), raw.size());
  }
  size_t len = 0;
  char *text = yyjson_mut_write(doc, 0, &len);
  std::string out(text, len);
  std::free(text);
  yyjson_mut_doc_free(doc);
  return out;
}

bool ParsesAsJson(const std::string &text) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_doc_free(doc);
  return doc != nullptr;
}



class LayoutTest : public LibraryTest {
 protected:
  void TearDown() override {
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    LibraryTest::TearDown();
  }
  std::string List() { return ReadFile(dir_.file("_indexes/list.json")); }
  std::string Docs(const std::string &index) { return ReadFile(dir_.file(index + "/docs.json")); }
  std::string Meta(const std::string &index) { return ReadFile(dir_.file(index + "/meta.json")); }
};

TEST_F(LayoutTest, EachChangeLeavesTheExactFiles) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  EXPECT_EQ(List(), R"(["books"])");
  EXPECT_EQ(Docs("books"), "[]");
  EXPECT_EQ(Meta("books"), R"({"name":"books","primary_key":"id"})");

  ASSERT_EQ(lexora_index_create("films", "sku"), 0);
  EXPECT_EQ(List(), R"(["books","films"])");
  EXPECT_EQ(Meta("films"), R"({"name":"films","primary_key":"sku"})");

  const std::string meta = Meta("books");
  ASSERT_EQ(lexora_documents_add(
                "books", R"([{"id":"1","title":"Dune"},{"year":1815,"id":2,"title":"Emma"}])"),
            2);
  EXPECT_EQ(Docs("books"),
            R"([{"__id":"1","raw":"{\"id\":\"1\",\"title\":\"Dune\"}"},)"
            R"({"__id":"2","raw":"{\"year\":1815,\"id\":2,\"title\":\"Emma\"}"}])");
  EXPECT_EQ(Meta("books"), meta);

  // A replacement keeps its position.
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"1","title":"Dune Messiah"})"), 1);
  EXPECT_EQ(Docs("books"),
            R"([{"__id":"1","raw":"{\"id\":\"1\",\"title\":\"Dune Messiah\"}"},)"
            R"({"__id":"2","raw":"{\"year\":1815,\"id\":2,\"title\":\"Emma\"}"}])");

  ASSERT_EQ(lexora_document_delete("books", "1"), 0);
  EXPECT_EQ(Docs("books"), R"([{"__id":"2","raw":"{\"year\":1815,\"id\":2,\"title\":\"Emma\"}"}])");
  ASSERT_EQ(lexora_document_delete("books", "2"), 0);
  EXPECT_EQ(Docs("books"), "[]");
  EXPECT_EQ(Meta("books"), meta);

  ASSERT_EQ(lexora_index_create("cards", nullptr), 0);
  ASSERT_EQ(lexora_index_create("decks", nullptr), 0);
  // The registry closes the gap with its last entry, and the list follows it.
  ASSERT_EQ(lexora_index_delete("films"), 0);
  EXPECT_EQ(List(), R"(["books","decks","cards"])");
  EXPECT_FALSE(FileExists(dir_.file("films")));
  for (const char *name : {"books", "decks", "cards"}) ASSERT_EQ(lexora_index_delete(name), 0);
  EXPECT_EQ(List(), "[]");
  EXPECT_STREQ(lexora_last_error(), "");
}

TEST_F(LayoutTest, DocsJsonCarriesEscapedIdsAndTextsThatReadBackUnchanged) {
  ASSERT_EQ(lexora_index_create("esc", nullptr), 0);
  ASSERT_EQ(lexora_documents_add(
                "esc", R"([{"id":"q\"1","t":"back\\slash"},)"
                       R"({"id":"c\u0001\n\t","t":"x\u001f/\u00e9\u007f\b\f\r"}])"),
            2);
  // The stored texts, as the document serializer writes them.
  const std::string raw1 = R"({"id":"q\"1","t":"back\\slash"})";
  const std::string raw2 = "{\"id\":\"c\\u0001\\n\\t\",\"t\":\"x\\u001f/\xc3\xa9\x7f\\b\\f\\r\"}";
  const std::string docs = Docs("esc");
  EXPECT_EQ(docs, WriterDocsJson({{"q\"1", raw1}, {"c\x01\n\t", raw2}}));
  // Pinned by hand as well: every quotation mark and reverse solidus of the
  // stored text gains one more reverse solidus.
  EXPECT_EQ(docs.substr(0, docs.find("},{") + 1),
            R"([{"__id":"q\"1","raw":"{\"id\":\"q\\\"1\",\"t\":\"back\\\\slash\"}"})");
  EXPECT_NE(docs.find(R"({"__id":"c\u0001\n\t","raw":"{\"id\":\"c\\u0001\\n\\t\")"),
            std::string::npos);

  // Every ASCII byte in an id and in a text: the file must be what the
  // writer makes of them, whichever way the library builds it.
  std::string every_byte, every_escaped;
  for (int b = 1; b < 0x80; ++b) {
    every_byte += static_cast<char>(b);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
    every_escaped += escaped;
  }
  every_byte += "\xc3\xa9\xe2\x80\xa8";
  every_escaped += "\\u00e9\\u2028";
  ASSERT_EQ(lexora_documents_add("esc", ("{\"id\":\"" + every_escaped + "\",\"t\":\"" +
                                         every_escaped + "\"}").c_str()),
            1) << lexora_last_error();
  const char *raw3 = lexora_document_get("esc", every_byte.c_str());
  ASSERT_NE(raw3, nullptr) << lexora_last_error();
  const std::string raw3_text = raw3;
  EXPECT_EQ(Docs("esc"), WriterDocsJson({{"q\"1", raw1}, {"c\x01\n\t", raw2},
                                         {every_byte, raw3_text}}));
  ASSERT_EQ(lexora_document_delete("esc", every_byte.c_str()), 0);

  // Ids of every size, the file across many buffers: the openings of small
  // ids are made in place, one too large for that (3,000 bytes, quoted) goes
  // piece by piece, and each must match the writer wherever a buffer ends.
  std::vector<std::pair<std::string, std::string>> many = {{"q\"1", raw1}, {"c\x01\n\t", raw2}};
  const std::string long_id = std::string(1500, 'L') + "\"" + std::string(1499, '\\');
  std::string batch = "[";
  for (int i = 0; i < 400; ++i) {
    std::string id = i == 200 ? long_id : "id\"" + std::to_string(i) + std::string(i % 37, 'k');
    std::string escaped_id;
    for (char c : id) escaped_id += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    batch += (i ? ",{\"id\":\"" : "{\"id\":\"") + escaped_id + "\",\"t\":\"" +
             std::string(100 + i % 50, 'w') + "\\\"q\"}";
    many.push_back({id, ""});
  }
  ASSERT_EQ(lexora_documents_add("esc", (batch + "]").c_str()), 400) << lexora_last_error();
  for (size_t k = 2; k < many.size(); ++k) {
    const char *raw = lexora_document_get("esc", many[k].first.c_str());
    ASSERT_NE(raw, nullptr) << k;
    many[k].second = raw;
  }
  EXPECT_EQ(Docs("esc"), WriterDocsJson(many));
  for (size_t k = 2; k < many.size(); ++k)
    ASSERT_EQ(lexora_document_delete("esc", many[k].first.c_str()), 0);

  Restart();
  EXPECT_EQ(RegistryText(), "esc pk=id\n  q\"1 " + raw1 + "\n  c\x01\n\t " + raw2 + "\n");
  const char *got = lexora_document_get("esc", "c\x01\n\t");
  ASSERT_NE(got, nullptr) << lexora_last_error();
  EXPECT_EQ(got, raw2);
  EXPECT_EQ(Docs("esc"), docs) << "loading writes nothing";
}

TEST_F(LayoutTest, NameAndPrimaryKeyWithQuotesAndControlsGiveValidMetaJson) {
  const std::string name = "n\"a\\m\x1f" "e\x7f";
  const std::string key = "p\"k\x01\n";
  ASSERT_EQ(lexora_index_create(name.c_str(), key.c_str()), 0);
  // meta.json is escaped by hand (lower-case hex); list.json by the JSON
  // library's writer.
  const std::string meta = Meta(name);
  EXPECT_EQ(meta, "{\"name\":\"n\\\"a\\\\m\\u001fe\x7f\",\"primary_key\":\"p\\\"k\\u0001\\n\"}");
  EXPECT_TRUE(ParsesAsJson(meta));
  EXPECT_EQ(List(), "[\"n\\\"a\\\\m\\u001Fe\x7f\"]");

  Restart();
  EXPECT_EQ(RegistryText(), name + " pk=" + key + "\n");
  ASSERT_EQ(lexora_documents_add(name.c_str(), "{\"p\\\"k\\u0001\\n\":\"doc\"}"), 1)
      << lexora_last_error();
  EXPECT_EQ(Meta(name), meta);
}

TEST_F(LayoutTest, RestartRestoresIndexesKeysDocumentsAndRanking) {
  const char *odd_key = "who\"\x02";
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  ASSERT_EQ(lexora_index_create("people", odd_key), 0);
  ASSERT_EQ(lexora_index_create("empty", "k"), 0);
  // Equal documents tie on score, so the ranking also shows the slot order;
  // "d" leaves a gap that the restart closes, "b" comes back into its slot.
  const char hobbit[] = R"("title":"The Hobbit","body":"a hole in the ground"})";
  ASSERT_EQ(lexora_documents_add("books", (std::string("[{\"id\":\"a\",") + hobbit +
                                           ",{\"id\":\"b\"," + hobbit +
                                           R"(,{"id":"c","title":"Silmarillion","body":"hobbit lore"})"
                                           ",{\"id\":\"d\"," + hobbit + ",{\"id\":\"e\"," + hobbit +
                                           R"(,{"id":7,"name":"Ground Truth","tags":["hole",3.5,null,true]}])")
                                              .c_str()),
            6);
  ASSERT_EQ(lexora_document_delete("books", "b"), 0);
  ASSERT_EQ(lexora_document_delete("books", "d"), 0);
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"a","title":"The Hobbit again","x":1})"), 1);
  ASSERT_EQ(lexora_documents_add("books", (std::string("{\"id\":\"b\",") + hobbit).c_str()), 1);
  ASSERT_EQ(lexora_documents_add("people", "[{\"who\\\"\\u0002\":\"p1\",\"name\":\"Ann\"},"
                                           "{\"who\\\"\\u0002\":\"p2\",\"name\":\"Bob hobbit\"}]"),
            2);

  struct Query {
    const char *index;
    const char *text;
    int limit, offset;
  };
  const Query queries[] = {{"books", "hobbit", 0, 0}, {"books", "hobit hole", 2, 1},
                           {"books", "grou", 0, 0},   {"books", "the", 1, 2},
                           {"people", "hobbit ann", 0, 0}, {"empty", "x", 0, 0}};
  auto snapshot = [&] {
    std::vector<std::string> out{RegistryText(), lexora_indexes_list_json()};
    for (const char *index : {"books", "people", "empty"}) out.push_back(Stats(index));
    for (const Query &q : queries) out.push_back(WithoutTiming(Search(q.index, q.text, q.limit, q.offset)));
    return out;
  };
  const std::vector<std::string> before = snapshot();
  Restart();
  EXPECT_STREQ(lexora_last_error(), "");
  const std::vector<std::string> after = snapshot();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << "item " << i;
  std::string order;
  for (const lxr_doc *slot = s_indexes[0]->slots; slot != s_indexes[0]->slots + s_indexes[0]->slot_count; ++slot)
    order += std::string(slot->id) + " ";
  EXPECT_EQ(order, "a b c e 7 ");
}

TEST_F(LayoutTest, IndexDirectoryBlockedByAFileFailsTheCreate) {
  WriteFile(dir_.file("blocked"), "not a directory");
  ASSERT_EQ(lexora_index_create("blocked", nullptr), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "fopen " + dir_.file("blocked/docs.json.tmp") + ": Not a directory");
  // Nothing changed: not in memory, not in the list, the file untouched.
  EXPECT_STREQ(lexora_indexes_list_json(), "[]");
  EXPECT_FALSE(FileExists(dir_.file("_indexes/list.json")));
  EXPECT_EQ(ReadFile(dir_.file("blocked")), "not a directory");
  Restart();
  EXPECT_STREQ(lexora_indexes_list_json(), "[]");
}

TEST_F(LayoutTest, DeleteKeepsTheDirectoryWhenItHoldsForeignFiles) {
  ASSERT_EQ(lexora_index_create("a", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("a", R"({"id":"1"})"), 1);
  WriteFile(dir_.file("a/notes.txt"), "mine");
  WriteFile(dir_.file("a/docs.json.tmp"), "left over");
  WriteFile(dir_.file("a/meta.json.tmp"), "left over");
  ASSERT_EQ(lexora_index_delete("a"), 0);
  std::vector<std::string> left;
  for (const auto &entry : fs::directory_iterator(dir_.file("a")))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt"}));
  EXPECT_EQ(ReadFile(dir_.file("a/notes.txt")), "mine");
  EXPECT_EQ(List(), "[]");
}

// Each row makes the nth open or rename of a file write fail, which shows
// which file each step writes and what it leaves when it fails.
struct OrderCase {
  lxr_io_op op;
  uint64_t nth;
  const char *failing;   // file, relative to the store, whose write fails
  const char *list;      // list.json afterwards; null: absent
  const char *docs;      // a/docs.json afterwards; null: absent
  const char *meta;      // a/meta.json afterwards; null: absent
};

std::string FailureText(const OrderCase &c, const TempDir &dir) {
  return c.op == LXR_IO_OPEN ? "fopen " + dir.file(c.failing) + ".tmp: Permission denied"
                             : "rename " + dir.file(c.failing) + ": Input/output error";
}

void ExpectFile(const TempDir &dir, const char *relative, const char *content) {
  SCOPED_TRACE(relative);
  if (content == nullptr) {
    EXPECT_FALSE(FileExists(dir.file(relative)));
  } else {
    EXPECT_EQ(ReadFile(dir.file(relative)), content);
  }
  EXPECT_FALSE(FileExists(dir.file(relative) + ".tmp"));
}

void CheckOrderCase(const OrderCase &c, const TempDir &dir) {
  EXPECT_EQ(lexora_last_error(), FailureText(c, dir));
  ExpectFile(dir, "_indexes/list.json", c.list);
  ExpectFile(dir, "a/docs.json", c.docs);
  ExpectFile(dir, "a/meta.json", c.meta);
}

const char kMeta[] = R"({"name":"a","primary_key":"id"})";

TEST(LayoutOrderTest, CreateWritesDocsThenMetaThenTheListAndFailsWhole) {
  // The list is what makes the index exist: it comes last, and whatever step
  // fails, the create fails and leaves nothing behind.
  const OrderCase cases[] = {
      {LXR_IO_OPEN, 1, "a/docs.json", nullptr, nullptr, nullptr},
      {LXR_IO_OPEN, 2, "a/meta.json", nullptr, nullptr, nullptr},
      {LXR_IO_OPEN, 3, "_indexes/list.json", nullptr, nullptr, nullptr},
      {LXR_IO_RENAME, 1, "a/docs.json", nullptr, nullptr, nullptr},
      {LXR_IO_RENAME, 2, "a/meta.json", nullptr, nullptr, nullptr},
      {LXR_IO_RENAME, 3, "_indexes/list.json", nullptr, nullptr, nullptr},
      {LXR_IO_OPEN, 4, nullptr, R"(["a"])", "[]", kMeta},
  };
  for (const OrderCase &c : cases) {
    SCOPED_TRACE(std::string(c.failing ? c.failing : "nothing") +
                 (c.op == LXR_IO_OPEN ? " open" : " rename"));
    TempDir dir;
    ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
    lxr_io_fail_at(c.op, c.nth, c.op == LXR_IO_OPEN ? EACCES : EIO);
    EXPECT_EQ(lexora_index_create("a", nullptr), c.failing ? -1 : 0);
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    if (c.failing) {
      CheckOrderCase(c, dir);
      EXPECT_STREQ(lexora_indexes_list_json(), "[]");
      EXPECT_FALSE(FileExists(dir.file("a")));
    } else {
      ExpectFile(dir, "_indexes/list.json", c.list);
      ExpectFile(dir, "a/docs.json", c.docs);
      ExpectFile(dir, "a/meta.json", c.meta);
    }
    lexora_cleanup();
    ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
    EXPECT_EQ(std::string(lexora_indexes_list_json()),
              c.failing ? "[]" : R"([{"name":"a","primary_key":"id"}])");
    lexora_cleanup();
  }
}

// A change of documents writes meta.json (the same bytes again), then
// docs.json, the one step that makes the change; when a step fails, the call
// fails, docs.json keeps its previous bytes and memory is as before.
TEST(LayoutOrderTest, DocumentChangesWriteMetaThenDocsAndFailWhole) {
  const char before[] = R"([{"__id":"1","raw":"{\"id\":\"1\"}"}])";
  const char marker[] = R"({"name":"a","primary_key":"id","marker":1})";
  const char added[] = R"([{"__id":"1","raw":"{\"id\":\"1\"}"},{"__id":"2","raw":"{\"id\":\"2\"}"}])";
  struct Change {
    const char *what;
    std::function<int()> run;
    int result;
    const char *docs_after;
  };
  const Change changes[] = {
      {"add", [] { return lexora_documents_add("a", R"({"id":"2"})"); }, 1, added},
      {"delete", [] { return lexora_document_delete("a", "1"); }, 0, "[]"},
  };
  for (const Change &change : changes) {
    const OrderCase cases[] = {
        {LXR_IO_OPEN, 1, "a/meta.json", R"(["a"])", before, marker},
        {LXR_IO_OPEN, 2, "a/docs.json", R"(["a"])", before, kMeta},
        {LXR_IO_RENAME, 1, "a/meta.json", R"(["a"])", before, marker},
        {LXR_IO_RENAME, 2, "a/docs.json", R"(["a"])", before, kMeta},
        {LXR_IO_OPEN, 3, nullptr, R"(["a"])", change.docs_after, kMeta},
    };
    for (const OrderCase &c : cases) {
      SCOPED_TRACE(std::string(change.what) + " " + (c.failing ? c.failing : "nothing") +
                   (c.op == LXR_IO_OPEN ? " open" : " rename"));
      TempDir dir;
      ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
      ASSERT_EQ(lexora_index_create("a", nullptr), 0);
      ASSERT_EQ(lexora_documents_add("a", R"({"id":"1"})"), 1);
      WriteFile(dir.file("a/meta.json"), marker);
      lxr_io_fail_at(c.op, c.nth, c.op == LXR_IO_OPEN ? EACCES : EIO);
      EXPECT_EQ(change.run(), c.failing ? -1 : change.result);
      lxr_io_fail_at(LXR_IO_NONE, 0, 0);
      if (c.failing != nullptr) {
        CheckOrderCase(c, dir);
        // Memory is as it was: "1" live, "2" never added.
        EXPECT_NE(lexora_document_get("a", "1"), nullptr);
        EXPECT_EQ(lexora_document_get("a", "2"), nullptr);
        EXPECT_NE(std::string(lexora_search("a", "1", 0, 0)).find("\"totalHits\":1"),
                  std::string::npos);
      } else {
        ExpectFile(dir, "a/docs.json", c.docs);
        ExpectFile(dir, "a/meta.json", c.meta);
      }
      lexora_cleanup();
    }
  }
}

// A deletion writes the list without the index first: once that is written
// a restart no longer opens it; when it cannot be, nothing has changed.
TEST(LayoutOrderTest, DeleteRewritesTheListBeforeItRemovesTheFiles) {
  TempDir dir;
  ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("a", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("a", R"({"id":"1"})"), 1);
  lxr_io_fail_at(LXR_IO_OPEN, 1, EACCES);
  EXPECT_EQ(lexora_index_delete("a"), -1);
  lxr_io_fail_at(LXR_IO_NONE, 0, 0);
  EXPECT_EQ(lexora_last_error(),
            "fopen " + dir.file("_indexes/list.json") + ".tmp: Permission denied");
  EXPECT_EQ(ReadFile(dir.file("_indexes/list.json")), R"(["a"])");
  EXPECT_TRUE(FileExists(dir.file("a/docs.json")));
  EXPECT_NE(lexora_document_get("a", "1"), nullptr);
  lexora_cleanup();

  ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
  EXPECT_EQ(std::string(lexora_indexes_list_json()), R"([{"name":"a","primary_key":"id"}])");
  ASSERT_EQ(lexora_index_delete("a"), 0);
  EXPECT_EQ(ReadFile(dir.file("_indexes/list.json")), "[]");
  EXPECT_FALSE(FileExists(dir.file("a")));
  lexora_cleanup();
}

}  // namespace
