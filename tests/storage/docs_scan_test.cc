// The direct reading of docs.json in the form lexora writes it must open
// exactly the documents that reading it with the JSON library opens, and
// hand every file it does not take (not that form, or not JSON at all) to
// that reading untouched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "frame/json.h"
#include "storage/storage.h"

namespace {

std::string Dump(const lxr_index *index) {
  std::string out;
  for (uint32_t s = 0; s < index->slot_count; ++s) {
    const lxr_doc &d = index->slots[s];
    out += std::to_string(s) + ":" + (d.id ? std::string(d.id) : "-") + "=" +
           (d.raw ? std::string(d.raw, d.raw_len) : "-") + "\n";
    if (d.raw && std::string(d.raw).size() != d.raw_len) out += "  raw_len astray\n";
    if (d.id && lxr_id_map_find(index, d.id) != s) out += "  id map astray\n";
  }
  return out;
}

// The loader's reading with the JSON library, element by element.
std::string ByTheLibrary(const std::string &text, bool *parsed) {
  lxr_index *index = lxr_index_new("x", nullptr);
  lxr_json_doc doc(lxr_json_read(text.data(), text.size()));
  *parsed = yyjson_is_arr(doc.root());
  yyjson_arr_iter iter = yyjson_arr_iter_with(doc.root());
  while (yyjson_val *entry = yyjson_arr_iter_next(&iter)) {
    yyjson_val *id = yyjson_is_obj(entry) ? lxr_json_member(entry, "__id", 4) : nullptr;
    yyjson_val *raw = yyjson_is_obj(entry) ? lxr_json_member(entry, "raw", 3) : nullptr;
    if (yyjson_is_str(id) && yyjson_is_str(raw))
      lxr_index_add_raw_doc(index, yyjson_get_str(id), yyjson_get_str(raw));
  }
  std::string out = Dump(index);
  lxr_index_free(index);
  return out;
}

struct ScanCase {
  const char *what;
  std::string docs;
  bool taken;  // read directly rather than by the library
};

TEST(DocsScan, TakesWhatTheWriterMakesAndOpensWhatTheLibraryOpens) {
  const std::vector<ScanCase> cases = {
      {"empty array", "[]", true},
      {"one document", R"([{"__id":"a","raw":"{\"id\":\"a\"}"}])", true},
      {"every escape the writer makes",
       "[{\"__id\":\"q\\\"b\\\\s\",\"raw\":\"{\\\"t\\\":\\\"\\\\\\\"\\\\\\\\\\\\u0000\\\"}\"},"
       "{\"__id\":\"c\\u0001\\u001F\",\"raw\":\"\\b\\f\\n\\r\\t\\u007F/\"}]",
       true},
      {"escapes the writer does not make but the scan reads",
       R"([{"__id":"s\/l","raw":"\u0041\u001f"}])", true},
      {"UTF-8 and a byte 0x7F",
       "[{\"__id\":\"\xc3\xa9\xe6\x9d\xb1\xf0\x9f\x98\x80\",\"raw\":\"\x7f\xd0\xba\xd0\xbe\xd1\x82\"}]",
       true},
      {"the same id twice: the later text in the earlier slot",
       R"([{"__id":"a","raw":"1"},{"__id":"b","raw":"2"},{"__id":"a","raw":"3"}])", true},
      {"empty id and text", R"([{"__id":"","raw":""}])", true},
      {"long texts across word boundaries",
       "[{\"__id\":\"" + std::string(37, 'i') + "\",\"raw\":\"" + std::string(1000, 'r') +
           "\\\"" + std::string(9, 'x') + "\"}]",
       true},
      // Handed to the library:
      {"a zero byte by escape in the text", R"([{"__id":"a","raw":"x\u0000y"}])", false},
      {"a zero byte by escape in the id", R"([{"__id":"a\u0000b","raw":"x"}])", false},
      {"an escape above 0x7F", R"([{"__id":"a","raw":"\u00e9"}])", false},
      {"a surrogate pair", R"([{"__id":"a","raw":"\ud83d\ude00"}])", false},
      {"spaces", R"([ {"__id":"a","raw":"x"} ])", false},
      {"members in the other order", R"([{"raw":"x","__id":"a"}])", false},
      {"another member", R"([{"__id":"a","raw":"x","more":1}])", false},
      {"an element that is no object", R"([{"__id":"a","raw":"x"},7])", false},
      {"a number id", R"([{"__id":1,"raw":"x"}])", false},
      {"not JSON: a raw control byte", "[{\"__id\":\"a\",\"raw\":\"x\ty\"}]", false},
      {"not JSON: invalid UTF-8", "[{\"__id\":\"a\",\"raw\":\"\xc3\x28\"}]", false},
      {"not JSON: an encoded surrogate", "[{\"__id\":\"a\",\"raw\":\"\xed\xa0\x80\"}]", false},
      {"not JSON: an unknown escape", R"([{"__id":"a","raw":"\x"}])", false},
      {"not JSON: cut", R"([{"__id":"a","raw":"x)", false},
      {"not JSON: cut in an escape", R"([{"__id":"a","raw":"x\)", false},
      {"not JSON: trailing bytes", R"([{"__id":"a","raw":"x"}]x)", false},
      {"trailing newline", "[{\"__id\":\"a\",\"raw\":\"x\"}]\n", false},
      {"not an array", R"({"__id":"a","raw":"x"})", false},
      {"nothing", "", false},
  };
  for (const ScanCase &c : cases) {
    SCOPED_TRACE(c.what);
    bool parsed = false;
    const std::string expected = ByTheLibrary(c.docs, &parsed);
    lxr_index *index = lxr_index_new("x", nullptr);
    lxr_scan_result r = lxr_docs_scan(index, c.docs.data(), c.docs.size());
    EXPECT_EQ(r == LXR_SCAN_DONE, c.taken);
    if (r == LXR_SCAN_DONE) {
      EXPECT_TRUE(parsed) << "taken, but the library refuses it";
      EXPECT_EQ(Dump(index), expected);
    }
    lxr_index_free(index);
  }
}

// A file cut anywhere is handed on: it never ends where the form can.
TEST(DocsScan, EveryCutIsHandedOn) {
  const std::string docs =
      R"([{"__id":"a\"1","raw":"{\"id\":\"a\\\"1\",\"t\":\"x\\u0001\"}"},{"__id":"b","raw":"[]"}])";
  for (size_t len = 0; len < docs.size(); ++len) {
    lxr_index *index = lxr_index_new("x", nullptr);
    EXPECT_EQ(lxr_docs_scan(index, docs.data(), len), LXR_SCAN_OTHER) << len;
    lxr_index_free(index);
  }
  lxr_index *index = lxr_index_new("x", nullptr);
  EXPECT_EQ(lxr_docs_scan(index, docs.data(), docs.size()), LXR_SCAN_DONE);
  EXPECT_EQ(index->live_count, 2u);
  lxr_index_free(index);
}

// A shortage of memory at any point is reported as such, or absorbed (a
// text that cannot be cut to its exact size is kept as it is) with the same
// documents; nothing leaks once the record is freed.
TEST(DocsScan, AnyAllocationFailureIsAShortageOrChangesNothing) {
  const std::string docs =
      R"([{"__id":"a","raw":"{\"x\":1}"},{"__id":"b","raw":"2"},{"__id":"a","raw":"3"}])";
  bool parsed = false;
  const std::string expected = ByTheLibrary(docs, &parsed);
  int shortages = 0;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    int64_t before = lxr_alloc_outstanding();
    lxr_index *index = lxr_index_new("x", nullptr);
    ASSERT_NE(index, nullptr);
    lxr_alloc_fail_at(n);
    lxr_scan_result r = lxr_docs_scan(index, docs.data(), docs.size());
    bool injected = lxr_alloc_failures() > 0;
    lxr_alloc_fail_at(0);
    EXPECT_NE(r, LXR_SCAN_OTHER);
    if (r == LXR_SCAN_DONE) {
      EXPECT_EQ(Dump(index), expected);
    }
    shortages += r == LXR_SCAN_OOM;
    lxr_index_free(index);
    EXPECT_EQ(lxr_alloc_outstanding(), before);
    if (!injected) {
      EXPECT_EQ(r, LXR_SCAN_DONE);
      break;
    }
  }
  EXPECT_GT(shortages, 3);
}

}  // namespace
