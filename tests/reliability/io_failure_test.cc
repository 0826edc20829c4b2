// File operations failing in turn: every open, write (short), flush, close,
// rename, directory flush and directory creation of every changing
// operation, the first, second, ... call of each, until a run meets no
// failure. After each run: the result is that of a clean run (file failures
// never change it), the error text is the documented one for the file that
// failed, every file is either its old or its new complete version as the
// order of the writes dictates, no temporary file is left, memory holds the
// change, and a restart opens exactly the last state that fully reached disk.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "reliability_util.h"
#include "storage/storage.h"

namespace {

struct ChangeCase {
  const char *name;
  std::function<int()> run;
  // The files it writes, in order, relative to the storage directory.
  std::vector<std::string> writes;
  // Whether the change as a whole reached disk, judged from the files.
  std::function<bool(const FileSet &files, const FileSet &after)> reached_disk;
  // Whether a later change of the same index rewrites what a failure left
  // behind (the index list is rewritten only by a create or a delete).
  bool catches_up;
};

struct IoOp {
  lxr_io_op op;
  const char *name;
  int error_number;
};

const IoOp kIoOps[] = {
    {LXR_IO_OPEN, "open", EACCES},     {LXR_IO_WRITE, "short write", EIO},
    {LXR_IO_FSYNC, "fsync", EIO},      {LXR_IO_CLOSE, "close", EIO},
    {LXR_IO_RENAME, "rename", EIO},    {LXR_IO_DIR_FSYNC, "directory fsync", EIO},
    {LXR_IO_MKDIR, "mkdir", EACCES},
};

// The documented message when `io` fails on the write of `target`.
std::string MessageFor(const IoOp &io, const std::string &target) {
  switch (io.op) {
    case LXR_IO_OPEN: return "fopen " + target + ".tmp: " + std::strerror(io.error_number);
    case LXR_IO_WRITE: return "fwrite " + target + " failed";
    case LXR_IO_FSYNC: return "fsync " + target + ": " + std::strerror(io.error_number);
    case LXR_IO_CLOSE: return "fclose " + target + " failed";
    case LXR_IO_RENAME: return "rename " + target + ": " + std::strerror(io.error_number);
    case LXR_IO_DIR_FSYNC:
      return "fsync directory of " + target + ": " + std::strerror(io.error_number);
    // A directory that was not made shows as the missing directory of the
    // temporary file.
    case LXR_IO_MKDIR: return "fopen " + target + ".tmp: " + std::strerror(ENOENT);
    case LXR_IO_NONE: break;
  }
  return "";
}

std::string Get(const FileSet &files, const std::string &name) {
  auto it = files.find(name);
  return it == files.end() ? "<absent>" : it->second;
}

const std::vector<ChangeCase> &Cases() {
  static const std::vector<ChangeCase> cases = {
      {"index_create", [] { return lexora_index_create("fresh", "key"); },
       {"_indexes/list.json", "fresh/docs.json", "fresh/meta.json"},
       [](const FileSet &files, const FileSet &after) {
         return Get(files, "_indexes/list.json") == Get(after, "_indexes/list.json") &&
                files.count("fresh/meta.json");
       },
       false},
      {"index_delete", [] { return lexora_index_delete("notes"); }, {"_indexes/list.json"},
       // Its files go first: a list still naming it opens nothing.
       [](const FileSet &, const FileSet &) { return true; }, true},
      {"documents_add",
       [] { return lexora_documents_add("books", R"([{"id":"x1","title":"Hobbit"},{"id":"b1"}])"); },
       {"books/docs.json", "books/meta.json"},
       [](const FileSet &files, const FileSet &after) {
         return Get(files, "books/docs.json") == Get(after, "books/docs.json");
       },
       true},
      {"document_delete", [] { return lexora_document_delete("books", "b2"); },
       {"books/docs.json", "books/meta.json"},
       [](const FileSet &files, const FileSet &after) {
         return Get(files, "books/docs.json") == Get(after, "books/docs.json");
       },
       true},
  };
  return cases;
}

class IoFailure : public ::testing::Test {
 protected:
  void TearDown() override {
    InjectNothing();
    lexora_cleanup();
  }
  void Open() {
    lexora_cleanup();
    WriteTree(dir_.path(), PopulatedTree());
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  }
  Observed Restarted() {
    lexora_cleanup();
    EXPECT_EQ(lexora_init(dir_.path().c_str()), 0);
    EXPECT_STREQ(lexora_last_error(), "") << "a restart met an unusable file";
    return Observe();
  }
  // A later change of every index, without failures.
  static void Touch() {
    for (const char *name : {"books", "notes", "empty", "fresh"})
      if (lxr_index_find(name)) {
        EXPECT_EQ(lexora_documents_add(name, R"({"id":"~","key":"~"})"), 1);
      }
  }

  ScratchDir dir_;
};

TEST_F(IoFailure, EveryFileOperationOfEveryChange) {
  for (const ChangeCase &change : Cases()) {
    SCOPED_TRACE(change.name);
    // The clean run: results, memory, files, and what restarts open.
    Open();
    const Observed before_restart = Restarted();
    const FileSet before = ReadTree(dir_.path());
    const int expected = change.run();
    const Observed after = Observe();
    const FileSet after_files = ReadTree(dir_.path());
    Touch();
    const Observed caught_up = Restarted();
    Open();
    change.run();
    const Observed after_restart = Restarted();

    for (const IoOp &io : kIoOps) {
      int hits = 0;
      // Directory creation failures mostly meet existing directories and
      // show nowhere; every call up to a bound is tried.
      for (uint64_t nth = 1; nth <= 64; ++nth) {
        SCOPED_TRACE(std::string(io.name) + " #" + std::to_string(nth));
        Open();
        lxr_error("marker");
        lxr_io_fail_at(io.op, nth, io.error_number);
        EXPECT_EQ(change.run(), expected);
        InjectNothing();
        const std::string error = lexora_last_error();
        const FileSet files = ReadTree(dir_.path());
        EXPECT_EQ(Observe(), after) << "memory holds the change whatever the disk did";
        for (const auto &entry : files)
          EXPECT_EQ(entry.first.find(".tmp"), std::string::npos) << entry.first << " left behind";
        if (error == "marker") {
          EXPECT_EQ(files, after_files) << Describe(files);
          if (io.op != LXR_IO_MKDIR) break;
          continue;
        }
        ++hits;
        // Which write failed, told by its message.
        size_t failed = change.writes.size();
        for (size_t i = 0; i < change.writes.size(); ++i)
          if (error == MessageFor(io, dir_.file(change.writes[i]))) failed = i;
        ASSERT_LT(failed, change.writes.size()) << "undocumented message: " << error;
        // Earlier writes are done; the failed one keeps the old file (its
        // rename happened when only the directory flush failed); later
        // ones go on, except meta.json, written only after docs.json.
        const std::string &failed_file = change.writes[failed];
        std::set<std::string> names;
        for (const FileSet *set : {&files, &before, &after_files})
          for (const auto &entry : *set) names.insert(entry.first);
        for (const std::string &name : names) {
          bool old = false;
          for (size_t i = failed; i < change.writes.size(); ++i) {
            if (change.writes[i] != name) continue;
            if (i == failed)
              old = io.op != LXR_IO_DIR_FSYNC;
            else
              old = failed_file.ends_with("/docs.json") && name.ends_with("/meta.json");
          }
          EXPECT_EQ(Get(files, name), Get(old ? before : after_files, name)) << name;
        }
        if (change.catches_up) {
          Touch();
          EXPECT_EQ(Restarted(), caught_up);
        } else {
          EXPECT_EQ(Restarted(), change.reached_disk(files, after_files) ? after_restart
                                                                          : before_restart);
        }
      }
      std::printf("[ io failures ] %-16s %-16s %2d failing calls checked\n", change.name,
                  io.name, hits);
      // Every operation but the directory creation of existing directories
      // is met by every change.
      if (io.op != LXR_IO_MKDIR || std::string(change.name) == "index_create") {
        EXPECT_GT(hits, 0) << io.name;
      }
    }
  }
}

// A restart after any failure opens what reached disk: checked separately
// from the catch-up for the changes that a later change repairs.
TEST_F(IoFailure, RestartRightAfterAFailedWriteOpensTheOldOrTheNewState) {
  for (const ChangeCase &change : Cases()) {
    if (!change.catches_up) continue;
    SCOPED_TRACE(change.name);
    Open();
    const Observed before_restart = Restarted();
    change.run();
    const FileSet after_files = ReadTree(dir_.path());
    const Observed after_restart = Restarted();
    for (const IoOp &io : kIoOps) {
      for (uint64_t nth = 1; nth <= 3; ++nth) {
        SCOPED_TRACE(std::string(io.name) + " #" + std::to_string(nth));
        Open();
        lxr_io_fail_at(io.op, nth, io.error_number);
        change.run();
        InjectNothing();
        FileSet files = ReadTree(dir_.path());
        EXPECT_EQ(Restarted(), change.reached_disk(files, after_files) ? after_restart
                                                                        : before_restart);
      }
    }
  }
}

}  // namespace
