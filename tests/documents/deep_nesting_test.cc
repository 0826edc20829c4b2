// A document nested far deeper than any call stack could recurse: the whole
// road (parse, serialize, rebuild, search hit copy, docs.json, reload) must
// carry it unchanged and without exhausting the stack.
#include <string>

#include "doc_test_util.h"
#include "support/test_support.h"

namespace {

constexpr size_t kDepth = 200000;

std::string NestedArrays() {
  return R"({"id":"deep","title":"abyss","nest":)" + std::string(kDepth, '[') +
         std::string(kDepth, ']') + "}";
}

std::string NestedObjects() {
  std::string text = R"({"id":"deeper","title":"abyss","nest":)";
  for (size_t i = 0; i < kDepth; ++i) text += R"({"k":)";
  text += "1";
  text.append(kDepth, '}');
  return text + "}";
}

class DeepNesting : public LibraryTest {};

TEST_F(DeepNesting, SurvivesAddGetSearchAndRestart) {
  const std::string arrays = NestedArrays();
  const std::string objects = NestedObjects();
  ASSERT_EQ(lexora_index_create("deep", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("deep", arrays.c_str()), 1) << lexora_last_error();
  ASSERT_EQ(lexora_documents_add("deep", ("[" + objects + "]").c_str()), 1) << lexora_last_error();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before restart" : "after restart");
    EXPECT_TRUE(GetText("deep", "deep") == arrays);
    EXPECT_TRUE(GetText("deep", "deeper") == objects);
    // Both hold the title term; equal scores rank them in slot order.
    EXPECT_TRUE(WithoutTiming(Search("deep", "abyss")) ==
                "{\"hits\":[" + arrays + "," + objects +
                    R"(],"query":"abyss","processingTimeMs":0,"limit":0,"offset":0,"totalHits":2})");
    Restart();
  }
}

}  // namespace
