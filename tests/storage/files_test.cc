// The three file primitives: the atomic whole-file write with each of its
// failure paths, the directory chain, and the whole-file read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "storage/storage.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  // A sentinel in the error text shows whether an operation reported anything.
  void SetUp() override { lxr_error("sentinel"); }
  void TearDown() override {
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    s_error[0] = '\0';
  }
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto &entry : fs::recursive_directory_iterator(dir_.path()))
      names.push_back(fs::relative(entry.path(), dir_.path()).string());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
};

TEST_F(FilesTest, WriteCreatesOrReplacesWithExactlyTheNewBytes) {
  const std::string target = dir_.file("f.json");
  // Shorter after longer shows truncation; the empty write must still
  // produce (or replace with) an empty file; an embedded NUL is data.
  for (const std::string &data : {std::string(""), std::string("a much longer first text"),
                                 std::string("ab"), std::string("x\0y", 3), std::string("")}) {
    SCOPED_TRACE(testing::PrintToString(data));
    ASSERT_EQ(lxr_write_file_atomic(target.c_str(), data.data(), data.size()), 0);
    EXPECT_TRUE(FileExists(target));
    EXPECT_EQ(ReadFile(target), data);
    EXPECT_EQ(Entries(), std::vector<std::string>{"f.json"}) << "no .tmp stays behind";
  }
  EXPECT_STREQ(lexora_last_error(), "sentinel");
}

TEST_F(FilesTest, ReaderOfTheOldFileKeepsTheOldContentAfterReplace) {
  const std::string target = dir_.file("f.json");
  WriteFile(target, "old content");
  std::ifstream reader(target, std::ios::binary);
  ASSERT_TRUE(reader.good());
  ASSERT_EQ(lxr_write_file_atomic(target.c_str(), "new", 3), 0);
  std::string seen((std::istreambuf_iterator<char>(reader)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old content");
  EXPECT_EQ(ReadFile(target), "new");
}

TEST_F(FilesTest, WriteIntoMissingDirectoryFailsAndCreatesNothing) {
  const std::string target = dir_.file("missing/f.json");
  EXPECT_EQ(lxr_write_file_atomic(target.c_str(), "x", 1), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "fopen " + target + ".tmp: No such file or directory");
  EXPECT_TRUE(Entries().empty());
}

// Every failure after the temporary file is open removes it and leaves the
// previous target; the directory flush fails only after the rename.
TEST_F(FilesTest, EachWriteFailureReportsItsStepAndKeepsTheTarget) {
  const std::string target = dir_.file("f.json");
  const std::string tmp = target + ".tmp";
  struct Case {
    lxr_io_op op;
    int error_number;
    std::string message;
    const char *content_after;
    int result = -1;
  };
  const Case cases[] = {
      {LXR_IO_OPEN, EACCES, "fopen " + tmp + ": Permission denied", "old"},
      {LXR_IO_WRITE, ENOSPC, "fwrite " + target + " failed", "old"},
      {LXR_IO_FSYNC, EIO, "fsync " + target + ": Input/output error", "old"},
      {LXR_IO_CLOSE, EIO, "fclose " + target + " failed", "old"},
      {LXR_IO_RENAME, EXDEV, "rename " + target + ": Invalid cross-device link", "old"},
      // Renamed into place but not flushed: told apart, so that the caller
      // can write the old content back.
      {LXR_IO_DIR_FSYNC, EIO, "fsync directory of " + target + ": Input/output error",
       "new content", LXR_WRITE_UNFLUSHED},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    WriteFile(target, "old");
    lxr_io_fail_at(c.op, 1, c.error_number);
    EXPECT_EQ(lxr_write_file_atomic(target.c_str(), "new content", 11), c.result);
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    EXPECT_EQ(lexora_last_error(), c.message);
    EXPECT_EQ(ReadFile(target), c.content_after);
    EXPECT_FALSE(FileExists(tmp));
  }
}

TEST_F(FilesTest, LeftoverTemporaryFileIsOverwrittenByTheNextWrite) {
  const std::string target = dir_.file("f.json");
  WriteFile(target + ".tmp", "garbage from a process that died mid-write");
  ASSERT_EQ(lxr_write_file_atomic(target.c_str(), "[]", 2), 0);
  EXPECT_EQ(ReadFile(target), "[]");
  EXPECT_FALSE(FileExists(target + ".tmp"));
}

TEST_F(FilesTest, NoWriteOrReadGoesThroughASymbolicLink) {
  // A link planted where the temporary file goes is removed, not followed;
  // a stored file that is a link is not read; the target stays untouched.
  const std::string outside = dir_.file("outside.txt");
  WriteFile(outside, "precious");
  const std::string target = dir_.file("f.json");
  std::filesystem::create_symlink(outside, target + ".tmp");
  ASSERT_EQ(lxr_write_file_atomic(target.c_str(), "[]", 2), 0);
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_EQ(ReadFile(target), "[]");
  EXPECT_FALSE(std::filesystem::is_symlink(target));

  const std::string link = dir_.file("link.json");
  std::filesystem::create_symlink(outside, link);
  char *data = nullptr;
  size_t len = 0;
  EXPECT_EQ(lxr_read_file(link.c_str(), &data, &len), LXR_READ_FAILED);
  EXPECT_TRUE(lxr_is_symlink(link.c_str()));
  EXPECT_FALSE(lxr_is_symlink(target.c_str()));
  // A write over a link replaces the link itself.
  ASSERT_EQ(lxr_write_file_atomic(link.c_str(), "{}", 2), 0);
  EXPECT_EQ(ReadFile(outside), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
}

TEST_F(FilesTest, MkdirCreatesMissingLevelsAndLeavesExistingChainsAlone) {
  struct Case {
    const char *path;  // relative to the temp dir
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a/b/c", {"a", "a/b", "a/b/c"}},
      {"a/b/c", {"a", "a/b", "a/b/c"}},  // again: nothing changes
      {"a//b/d/", {"a", "a/b", "a/b/c", "a/b/d"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    lxr_mkdir_p(dir_.file(c.path).c_str());
    EXPECT_EQ(Entries(), c.after);
    for (const std::string &d : c.after) EXPECT_TRUE(fs::is_directory(dir_.file(d)));
  }
  WriteFile(dir_.file("a/b/c/keep"), "k");
  lxr_mkdir_p(dir_.file("a/b/c").c_str());
  EXPECT_EQ(ReadFile(dir_.file("a/b/c/keep")), "k");
  // A prefix that is a plain file makes the chain impossible: silently.
  WriteFile(dir_.file("plain"), "p");
  lxr_mkdir_p(dir_.file("plain/x/y").c_str());
  EXPECT_TRUE(fs::is_regular_file(dir_.file("plain")));
  EXPECT_STREQ(lexora_last_error(), "sentinel");
}

TEST_F(FilesTest, ReadOfMissingFileFailsSilentlyAndLeavesOutArguments) {
  char sentinel_byte = 'z';
  char *data = &sentinel_byte;
  size_t len = 77;
  EXPECT_EQ(lxr_read_file(dir_.file("none.json").c_str(), &data, &len), LXR_READ_FAILED);
  EXPECT_EQ(data, &sentinel_byte);
  EXPECT_EQ(len, 77u);
  EXPECT_STREQ(lexora_last_error(), "sentinel");
}

TEST_F(FilesTest, ReadReturnsTheBytesWithACountAndATerminatingNul) {
  for (const std::string &content : {std::string(""), std::string("[1,2]"),
                                    std::string("a\0b", 3)}) {
    SCOPED_TRACE(testing::PrintToString(content));
    WriteFile(dir_.file("f"), content);
    char *data = nullptr;
    size_t len = 99;
    ASSERT_EQ(lxr_read_file(dir_.file("f").c_str(), &data, &len), LXR_READ_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(len, content.size());
    EXPECT_EQ(std::string(data, len), content);
    EXPECT_EQ(data[len], '\0');
    lxr_free(data);
  }
  EXPECT_STREQ(lexora_last_error(), "sentinel");
}

TEST_F(FilesTest, ReadWhoseBufferCannotBeAllocatedReportsThePath) {
  const std::string path = dir_.file("f");
  WriteFile(path, "[]");
  char *data = nullptr;
  size_t len = 5;
  lxr_alloc_fail_at(1);
  EXPECT_EQ(lxr_read_file(path.c_str(), &data, &len), LXR_READ_OOM);
  lxr_alloc_fail_at(0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(lexora_last_error(), "oom: read " + path);
}

}  // namespace
