// The start-up loader over stores prepared by hand: every way a stored file
// can be missing, odd or broken, and the setting aside of files that exist
// but cannot be used, so that the next change cannot destroy their bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

using Files = std::vector<std::pair<std::string, std::string>>;


// Every path below `root`, relative, sorted.
std::vector<std::string> Tree(const std::string &root) {
  std::vector<std::string> out;
  for (const auto &entry : fs::recursive_directory_iterator(root))
    out.push_back(fs::relative(entry.path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

// The store lies one level below the temporary directory, so that a name
// such as ".." would show as something created next to it.
class LoaderTest : public ::testing::Test {
 protected:
  void TearDown() override { lexora_cleanup(); }
  std::string Store() const { return root_ + "/store"; }
  std::string At(const std::string &relative) const { return Store() + "/" + relative; }
  void Prepare(const Files &files) {
    fs::create_directories(Store());
    for (const auto &[path, content] : files) WriteFile(At(path), content);
  }
  void Init() {
    lexora_cleanup();
    ASSERT_EQ(lexora_init(Store().c_str()), 0);
  }

  TempDir dir_;
  std::string root_ = dir_.path();  // a table row points it at its own TempDir
};

const char kDoc[] = R"([{"__id":"x","raw":"{\"id\":\"x\"}"}])";

struct LoadCase {
  const char *what;
  Files files;
  const char *registry;  // RegistryText() after init
  // The file of which entries were not opened, kept as "<file>.skipped-1"
  // because the next write would drop them; null when nothing was skipped.
  const char *kept = nullptr;
};

TEST_F(LoaderTest, EachKindOfStoredContentLoadsAsItShould) {
  // 130 bytes, the 127-byte cut inside the "é": the key keeps 126.
  const std::string long_key = std::string(126, 'p') + "\xC3\xA9ppp";
  const LoadCase cases[] = {
      {"empty store", {}, ""},
      {"list.json missing", {{"a/meta.json", R"({"primary_key":"id"})"}, {"a/docs.json", kDoc}}, ""},
      {"empty list", {{"_indexes/list.json", "[]"}, {"a/meta.json", "{}"}}, ""},
      {"non-string elements skipped",
       {{"_indexes/list.json", R"(["a",1,null,{"n":"c"},["c"],true,"b"])"},
        {"a/meta.json", "{}"}, {"b/meta.json", "{}"}, {"c/meta.json", "{}"}},
       "a pk=id\nb pk=id\n", "_indexes/list.json"},
      {"meta.json missing skips the index",
       {{"_indexes/list.json", R"(["ghost","b"])"}, {"ghost/docs.json", kDoc}, {"b/meta.json", "{}"}},
       "b pk=id\n", "_indexes/list.json"},
      {"meta {} and numeric, null or absent primary_key give id",
       {{"_indexes/list.json", R"(["a","b","c","d"])"}, {"a/meta.json", "{}"},
        {"b/meta.json", R"({"primary_key":5})"}, {"c/meta.json", R"({"primary_key":null})"},
        {"d/meta.json", R"({"name":"d","Primary_key":"k","primary_keys":"k"})"}},
       "a pk=id\nb pk=id\nc pk=id\nd pk=id\n"},
      {"first primary_key counts, name member ignored, cut at 127 bytes, never inside a character",
       {{"_indexes/list.json", R"(["a","b"])"},
        {"a/meta.json", R"({"name":"zzz","primary_key":"k1","primary_key":"k2"})"},
        {"b/meta.json", R"({"primary_key":")" + long_key + R"("})"}},
       nullptr},
      {"docs.json missing", {{"_indexes/list.json", R"(["a"])"}, {"a/meta.json", "{}"}}, "a pk=id\n"},
      {"raw before __id, member order free; odd elements skipped",
       {{"_indexes/list.json", R"(["a"])"},
        {"a/meta.json", "{}"},
        {"a/docs.json",
         R"([{"raw":"{\"id\":\"r\"}","__id":"r"},{"__id":5,"raw":"{}"},{"__id":"n","raw":7},)"
         R"({"__id":"m"},{"raw":"{}"},"s",3,null,[],{"_id":"w","raw":"{}"},)"
         R"({"x":1,"__id":"y","raw":"{ \"id\" : \"y\" }"}])"}},
       "a pk=id\n  r {\"id\":\"r\"}\n  y { \"id\" : \"y\" }\n", "a/docs.json"},
      {"duplicate __id: later text in the earlier position",
       {{"_indexes/list.json", R"(["a"])"},
        {"a/meta.json", "{}"},
        {"a/docs.json", R"([{"__id":"d","raw":"{\"v\":1}"},{"__id":"e","raw":"{\"v\":2}"},)"
                        R"({"__id":"d","raw":"{\"v\":3}","__id":"z","raw":"{\"v\":4}"}])"}},
       "a pk=id\n  d {\"v\":3}\n  e {\"v\":2}\n"},
      {"name listed twice is loaded twice",
       {{"_indexes/list.json", R"(["a","a"])"}, {"a/meta.json", "{}"}, {"a/docs.json", kDoc}},
       "a pk=id\n  x {\"id\":\"x\"}\na pk=id\n  x {\"id\":\"x\"}\n"},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir fresh;
    root_ = fresh.path();
    Prepare(c.files);
    Init();
    if (c.kept == nullptr) {
      EXPECT_STREQ(lexora_last_error(), "");
    } else {
      const std::string file = At(c.kept), message = lexora_last_error();
      EXPECT_EQ(message.rfind(file + ": ", 0), 0u) << message;
      EXPECT_NE(message.find("entries not opened; the file is kept as " + file + ".skipped-1"),
                std::string::npos)
          << message;
      EXPECT_EQ(ReadFile(file + ".skipped-1"), ReadFile(file));
      // Opened again before any change, the store keeps that one copy.
      Init();
      EXPECT_FALSE(FileExists(file + ".skipped-2"));
    }
    if (c.registry != nullptr) {
      EXPECT_EQ(RegistryText(), c.registry);
    } else {
      EXPECT_EQ(RegistryText(), "a pk=k1\nb pk=" + long_key.substr(0, 126) + "\n");
    }
    EXPECT_TRUE(fs::is_directory(At("_indexes")));
    // The loader writes nothing.
    for (const auto &[path, content] : c.files) EXPECT_EQ(ReadFile(At(path)), content) << path;
    lexora_cleanup();
  }
}

TEST_F(LoaderTest, SkippedIndexKeepsItsDirectoryAndStaysOutOfTheList) {
  Prepare({{"_indexes/list.json", R"(["ghost","b"])"}, {"b/meta.json", "{}"}});
  Init();
  EXPECT_TRUE(fs::is_directory(At("ghost")));
  EXPECT_FALSE(FileExists(At("ghost/meta.json")));
  EXPECT_STREQ(lexora_indexes_list_json(), R"([{"name":"b","primary_key":"id"}])");
  // The next rewrite of the list drops it.
  ASSERT_EQ(lexora_index_create("c", nullptr), 0);
  EXPECT_EQ(ReadFile(At("_indexes/list.json")), R"(["b","c"])");
}

TEST_F(LoaderTest, NamesThatWouldLeaveTheStoreAreIgnored) {
  // A valid index waits at every place such a name would lead to.
  Prepare({{"_indexes/list.json", R"(["","a/b",".","..","../outside","ok"])"},
           {"a/b/meta.json", "{}"},
           {"meta.json", "{}"},
           {"ok/meta.json", "{}"}});
  WriteFile(root_ + "/meta.json", "{}");
  const std::vector<std::string> before = Tree(root_);
  Init();
  EXPECT_EQ(RegistryText(), "ok pk=id\n");
  // Nothing is made or changed outside, or inside, but the copy of the list
  // whose entries were not opened.
  std::vector<std::string> after = before;
  after.push_back("store/_indexes/list.json.skipped-1");
  std::sort(after.begin(), after.end());
  EXPECT_EQ(Tree(root_), after);
  EXPECT_FALSE(FileExists(root_ + "/outside"));
}

TEST_F(LoaderTest, LookupsFindTheFirstOfTwoRecordsOfOneName) {
  Prepare({{"_indexes/list.json", R"(["a","a"])"}, {"a/meta.json", "{}"}});
  Init();
  ASSERT_EQ(s_index_count, 2u);
  EXPECT_EQ(lxr_index_find("a"), s_indexes[0]);
  ASSERT_EQ(lexora_documents_add("a", R"({"id":"1"})"), 1);
  EXPECT_EQ(s_indexes[0]->slot_count, 1u);
  EXPECT_EQ(s_indexes[1]->slot_count, 0u);
}

TEST_F(LoaderTest, UnparsableDocsJsonOpensTheIndexWithNoDocuments) {
  Prepare({{"_indexes/list.json", R"(["a"])"}, {"a/meta.json", R"({"primary_key":"k"})"},
           {"a/docs.json", R"([{"__id":"x","raw":"{}"},])"}});
  Init();
  EXPECT_NE(std::string(lexora_index_stats_json("a")).find("\"document_count\":0,"),
            std::string::npos);
  EXPECT_EQ(RegistryText(), "a pk=k\n");
}

// A stored file that exists but cannot be used, and what the loader makes
// of its index once it is set aside.
struct AsideCase {
  const char *file;     // relative to the store
  std::string content;  // unusable: does not parse, or the wrong root kind
  const char *registry;
  const char *change;   // a change that rewrites `file`: "create" or "add"
};

TEST_F(LoaderTest, UnusableFilesAreSetAsideWithTheirBytesIntact) {
  const Files good = {{"_indexes/list.json", R"(["a"])"},
                      {"a/meta.json", R"({"name":"a","primary_key":"k"})"},
                      {"a/docs.json", R"([{"__id":"1","raw":"{\"k\":\"1\"}"}])"}};
  const AsideCase cases[] = {
      {"_indexes/list.json", R"(["a")", "", "create"},
      {"_indexes/list.json", R"({"a":1})", "", "create"},
      {"_indexes/list.json", R"("a")", "", "create"},
      {"_indexes/list.json", "\xef\xbb\xbf[\"a\"]", "", "create"},
      {"a/meta.json", R"({"primary_key":"k")", "a pk=id\n  1 {\"k\":\"1\"}\n", "add"},
      {"a/meta.json", R"(["k"])", "a pk=id\n  1 {\"k\":\"1\"}\n", "add"},
      {"a/meta.json", "", "a pk=id\n  1 {\"k\":\"1\"}\n", "add"},
      {"a/docs.json", R"([{"__id":"1","raw":"{}"})", "a pk=k\n", "add"},
      {"a/docs.json", R"({"__id":"1","raw":"{}"})", "a pk=k\n", "add"},
      {"a/docs.json", "[\"\xff\"]", "a pk=k\n", "add"},
  };
  for (const AsideCase &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " holding " + testing::PrintToString(c.content));
    TempDir fresh;
    root_ = fresh.path();
    const std::string path = At(c.file);
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      Prepare(good);
      WriteFile(path, c.content);
      Init();
      const std::string aside = path + ".corrupt-" + std::to_string(round);
      EXPECT_EQ(lexora_last_error(), "unreadable " + path + " set aside as " + aside);
      EXPECT_FALSE(FileExists(path));
      EXPECT_EQ(ReadFile(aside), c.content);
      EXPECT_EQ(RegistryText(), c.registry);
    }
    // The next change writes a fresh file and leaves both set-aside copies.
    if (std::string(c.change) == "create") {
      ASSERT_EQ(lexora_index_create("b", nullptr), 0);
      EXPECT_EQ(ReadFile(path), R"(["b"])");
    } else {
      ASSERT_EQ(lexora_documents_add("a", std::string(c.registry).find("pk=k") != std::string::npos
                                              ? R"({"k":"2"})"
                                              : R"({"id":"2"})"),
                1)
          << lexora_last_error();
      EXPECT_TRUE(FileExists(path));
    }
    for (int round = 1; round <= 2; ++round)
      EXPECT_EQ(ReadFile(path + ".corrupt-" + std::to_string(round)), c.content);
    EXPECT_FALSE(FileExists(path + ".corrupt-3"));
    lexora_cleanup();
  }
}

// Files that parse and have the right root kind are never set aside, even
// when the loader takes nothing from them; the ones whose entries it could
// not open are copied first, since the next write drops those entries.
TEST_F(LoaderTest, UsableButUselessFilesStayInPlace) {
  Prepare({{"_indexes/list.json", R"([1,"a"])"}, {"a/meta.json", R"({"primary_key":1})"},
           {"a/docs.json", R"([1,{"__id":2}])"}});
  Init();
  EXPECT_EQ(std::string(lexora_last_error()),
            At("_indexes/list.json") + ": 1 entries not opened; the file is kept as " +
                At("_indexes/list.json") + ".skipped-1");
  EXPECT_EQ(RegistryText(), "a pk=id\n");
  for (const std::string &path : Tree(Store()))
    EXPECT_EQ(path.find("corrupt"), std::string::npos) << path;
  EXPECT_EQ(ReadFile(At("a/docs.json.skipped-1")), R"([1,{"__id":2}])");
  ASSERT_EQ(lexora_documents_add("a", R"({"id":"z"})"), 1);
  EXPECT_EQ(ReadFile(At("_indexes/list.json.skipped-1")), R"([1,"a"])");
  EXPECT_EQ(ReadFile(At("a/docs.json.skipped-1")), R"([1,{"__id":2}])");
}

}  // namespace
