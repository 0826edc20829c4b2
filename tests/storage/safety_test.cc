// The store never changes what it does not own and never reports success
// where the disk said no: links inside the store are not followed, files an
// earlier index left are set aside before a create writes, and on a full or
// read-only file system every change fails whole with what a restart sees.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/mount.h>

#include "api/api.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Runs the library against a store whose paths lead elsewhere or whose disk refuses writes, and
// checks both the return codes and the bytes left behind. The link and leftover tests plant files
// under the store that the base fixture has already opened, then make one change and compare the
// outside files with what they held before. The disk tests use a second fixture that mounts its
// own tmpfs, so filling it or turning it read-only touches nothing else. They close and reopen the
// library to compare the state in memory with the state on disk.
class Safety : public LibraryTest {};

TEST_F(Safety, ALinkPlantedAsTheTemporaryFileIsNotFollowed) {
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  const std::string outside = dir_.file("outside.txt");
  WriteFile(outside, "precious");
  // Planted only after the create, so the add is the first write to meet it.
  fs::create_symlink(outside, dir_.file("books/docs.json.tmp"));
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"a"})"), 1);
  EXPECT_EQ(ReadFile(outside), "precious");
  // Renaming the planted link into place would leave outside.txt intact yet make docs.json itself
  // a link, which the content check above would not show.
  EXPECT_FALSE(fs::is_symlink(dir_.file("books/docs.json")));
  EXPECT_FALSE(FileExists(dir_.file("books/docs.json.tmp")));
}

TEST_F(Safety, AnIndexDirectoryThatIsALinkIsNeverWrittenOrRemovedThrough) {
  TempDir elsewhere;
  // The target holds a plausible index, so following the link would show up either as an opened
  // index or as changed files.
  WriteFile(elsewhere.file("docs.json"), "theirs");
  WriteFile(elsewhere.file("meta.json"), R"({"name":"books","primary_key":"id"})");
  // Refused by create.
  fs::create_symlink(elsewhere.path(), dir_.file("books"));
  EXPECT_EQ(lexora_index_create("books", nullptr), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "index directory " + dir_.file("books") + " is a symbolic link");
  EXPECT_EQ(ReadFile(elsewhere.file("docs.json")), "theirs");
  // An index whose directory became a link: changes and deletion refuse it.
  fs::remove(dir_.file("books"));
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  // The index stays open in memory while its directory is swapped, so the change and the deletion
  // must look at the path again rather than rely on what create saw.
  fs::rename(dir_.file("books"), dir_.file("books.real"));
  fs::create_symlink(elsewhere.path(), dir_.file("books"));
  EXPECT_EQ(lexora_documents_add("books", R"({"id":"a"})"), -1);
  EXPECT_EQ(lexora_index_delete("books"), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "index directory " + dir_.file("books") + " is a symbolic link");
  EXPECT_EQ(ReadFile(elsewhere.file("docs.json")), "theirs");
  EXPECT_TRUE(FileExists(elsewhere.file("meta.json")));
  // And the loader skips it, saying why.
  Restart();
  // The refused deletion left "books" in list.json, which is why the restart counts one entry not
  // opened.
  EXPECT_STREQ(lexora_indexes_list_json(), "[]");
  EXPECT_NE(std::string(lexora_last_error()).find("list.json: 1 entries not opened"),
            std::string::npos)
      << lexora_last_error();
  EXPECT_EQ(ReadFile(elsewhere.file("docs.json")), "theirs");
}

TEST_F(Safety, ACreateSetsAsideWhatAnUnlistedIndexLeft) {
  const std::string docs = R"([{"__id":"a","raw":"{\"id\":\"a\"}"}])";
  const std::string meta = R"({"name":"books","primary_key":"id"})";
  WriteFile(dir_.file("books/docs.json"), docs);
  WriteFile(dir_.file("books/meta.json"), meta);
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  // The create succeeds and still leaves a message: here the last error is a notice of what was
  // moved, not a failure.
  EXPECT_EQ(std::string(lexora_last_error()),
            "files of an earlier index 'books' set aside: " + dir_.file("books/docs.json") +
                " as " + dir_.file("books/docs.json.orphan-1") + "; " +
                dir_.file("books/meta.json") + " as " + dir_.file("books/meta.json.orphan-1"));
  EXPECT_EQ(ReadFile(dir_.file("books/docs.json.orphan-1")), docs);
  EXPECT_EQ(ReadFile(dir_.file("books/meta.json.orphan-1")), meta);
  EXPECT_EQ(ReadFile(dir_.file("books/docs.json")), "[]");
  // A second round numbers on.
  ASSERT_EQ(lexora_index_delete("books"), 0);
  WriteFile(dir_.file("books/docs.json"), docs);
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  EXPECT_EQ(ReadFile(dir_.file("books/docs.json.orphan-2")), docs);
}

// A small file system of its own, where this machine lets the test mount one.
class SmallFileSystem : public ::testing::Test {
 protected:
  // Mounting needs privileges, so a refusal skips the test. The flag is set only after the mount
  // succeeded, because TearDown runs after a skip too.
  void SetUp() override {
    lexora_cleanup();
    mount_point_ = dir_.file("mnt");
    fs::create_directories(mount_point_);
    if (mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=2m") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    lexora_cleanup();
    // The library is closed first, and the detach must come before dir_ is destroyed, since the
    // mount point lies inside it.
    if (mounted_) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  std::string Store() const { return mount_point_ + "/store"; }
  // Cuts the count member out of the stats, for example "document_count":20 up to the comma.
  // Without that member it returns the whole text, so a failed comparison shows what came back.
  static std::string Count() {
    std::string stats = lexora_index_stats_json("books");
    size_t at = stats.find("\"document_count\":");
    return at == std::string::npos ? stats : stats.substr(at, stats.find(',', at) - at);
  }

  TempDir dir_;
  std::string mount_point_;
  bool mounted_ = false;
};

TEST_F(SmallFileSystem, AFullDiskFailsTheAddAndARestartSeesWhatWasReported) {
  ASSERT_EQ(lexora_init(Store().c_str()), 0);
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  const std::string text(2000, 'w');
  int added = 0, failed = 0;
  // Each batch carries 20 texts of 2000 bytes, 40,000 in all, so about 52 batches exceed the 2 MiB
  // mount, well before the limit of 200. Going on to three failures also covers adds made after
  // the first one.
  for (int batch = 0; batch < 200 && failed < 3; ++batch) {
    std::string json = "[";
    // Ids run on across batches (batch 3, item 4 gives 64), so no document replaces another and
    // the count equals the sum of the accepted batches.
    for (int i = 0; i < 20; ++i)
      json += (i ? "," : "") + std::string(R"({"id":")") + std::to_string(batch * 20 + i) +
              R"(","t":")" + text + "\"}";
    json += "]";
    if (lexora_documents_add("books", json.c_str()) == 20) {
      added += 20;
    } else {
      ++failed;
      const std::string error = lexora_last_error();
      // The write or the flush of docs.json meets the full disk.
      EXPECT_TRUE(error == "fwrite " + Store() + "/books/docs.json failed" ||
                  error.find("No space left on device") != std::string::npos)
          << error;
    }
  }
  ASSERT_GT(failed, 0) << "the file system never filled";
  const std::string expected = "\"document_count\":" + std::to_string(added);
  // Checked before and after the reopening: a failed batch must leave neither documents in memory
  // nor a damaged docs.json.
  EXPECT_EQ(Count(), expected);
  lexora_cleanup();
  ASSERT_EQ(lexora_init(Store().c_str()), 0);
  EXPECT_EQ(Count(), expected);
  for (const auto &entry : fs::recursive_directory_iterator(Store()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST_F(SmallFileSystem, AReadOnlyStoreFailsEveryChange) {
  ASSERT_EQ(lexora_init(Store().c_str()), 0);
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  ASSERT_EQ(lexora_documents_add("books", R"({"id":"a","t":"kept"})"), 1);
  lexora_cleanup();
  // A remount changes only the flags of the existing mount, so source and type may be null. The
  // library is closed beforehand because files open for writing would make the switch to read-only
  // fail as busy.
  ASSERT_EQ(mount(nullptr, mount_point_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  ASSERT_EQ(lexora_init(Store().c_str()), 0);
  EXPECT_EQ(lexora_documents_add("books", R"({"id":"b"})"), -1);
  EXPECT_NE(std::string(lexora_last_error()).find("Read-only file system"), std::string::npos)
      << lexora_last_error();
  EXPECT_EQ(lexora_document_delete("books", "a"), -1);
  EXPECT_EQ(lexora_index_create("films", nullptr), -1);
  EXPECT_EQ(lexora_index_delete("books"), -1);
  // After four refused changes the index still answers from memory with its one document, so none
  // was applied before its write failed.
  EXPECT_EQ(Count(), "\"document_count\":1");
  EXPECT_NE(lexora_document_get("books", "a"), nullptr);
  EXPECT_EQ(std::string(lexora_indexes_list_json()), R"([{"name":"books","primary_key":"id"}])");
}

}  // namespace
