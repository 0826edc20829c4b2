// File operations failing in turn: every open, write (short), flush, close,
// rename, directory flush and directory creation of every changing
// operation, the first, second, ... call of each, until a run meets no
// failure. A run whose failure hit a write fails as a whole: the failure
// result, the documented error text for the file that failed, memory as
// before the call, every file byte for byte as before (a file renamed into
// place without its directory flush is written back), no temporary file
// left, and a restart opens exactly the state before the call. A run that
// met no failure gives the clean run's result, memory and files.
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

const std::vector<ChangeCase> &Cases() {
  // A new index is written whole before the list names it; an index is
  // deleted by the list that no longer names it; documents change by their
  // docs.json, after meta.json is written again with the same bytes.
  static const std::vector<ChangeCase> cases = {
      {"index_create", [] { return lexora_index_create("fresh", "key"); },
       {"fresh/docs.json", "fresh/meta.json", "_indexes/list.json"}},
      {"index_delete", [] { return lexora_index_delete("notes"); }, {"_indexes/list.json"}},
      {"documents_add",
       [] { return lexora_documents_add("books", R"([{"id":"x1","title":"Hobbit"},{"id":"b1"}])"); },
       {"books/meta.json", "books/docs.json"}},
      {"document_delete", [] { return lexora_document_delete("books", "b2"); },
       {"books/meta.json", "books/docs.json"}},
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
  ScratchDir dir_;
};

TEST_F(IoFailure, EveryFileOperationOfEveryChange) {
  for (const ChangeCase &change : Cases()) {
    SCOPED_TRACE(change.name);
    // The clean run: results, memory, files, and what restarts open.
    Open();
    const Observed before_restart = Restarted();
    const Observed before = Observe();
    const FileSet before_files = ReadTree(dir_.path());
    const int expected = change.run();
    ASSERT_NE(expected, -1) << lexora_last_error();
    const Observed after = Observe();
    const FileSet after_files = ReadTree(dir_.path());

    for (const IoOp &io : kIoOps) {
      int hits = 0;
      // Directory creation failures mostly meet existing directories and
      // show nowhere; every call up to a bound is tried.
      for (uint64_t nth = 1; nth <= 64; ++nth) {
        SCOPED_TRACE(std::string(io.name) + " #" + std::to_string(nth));
        Open();
        lxr_error("marker");
        lxr_io_fail_at(io.op, nth, io.error_number);
        const int result = change.run();
        InjectNothing();
        const std::string error = lexora_last_error();
        const FileSet files = ReadTree(dir_.path());
        for (const auto &entry : files)
          EXPECT_EQ(entry.first.find(".tmp"), std::string::npos) << entry.first << " left behind";
        if (error == "marker") {
          EXPECT_EQ(result, expected);
          EXPECT_EQ(Observe(), after);
          EXPECT_EQ(files, after_files) << Describe(files);
          if (io.op != LXR_IO_MKDIR) break;
          continue;
        }
        ++hits;
        // Which write failed, told by its message.
        bool documented = false;
        for (const std::string &write : change.writes)
          documented |= error == MessageFor(io, dir_.file(write));
        EXPECT_TRUE(documented) << "undocumented message: " << error;
        EXPECT_EQ(result, -1) << "a failed write fails the call";
        EXPECT_EQ(Observe(), before) << "memory as before the call";
        EXPECT_EQ(files, before_files) << Describe(files);
        EXPECT_EQ(Restarted(), before_restart);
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

bool IsSnapshot(const std::string &name) {
  const std::string file = std::string("/") + LXR_SNAPSHOT_FILE;
  return name.size() > file.size() && name.compare(name.size() - file.size(), file.size(), file) == 0;
}

// The snapshot writes of a start (after loading docs.json) and of a cleanup
// (of a changed index), each file operation failing in turn: the call does
// what it does without them and says nothing, the snapshot is the clean
// run's or the one before, no temporary file stays, and the next start
// opens exactly what the clean run's next start opens.
TEST_F(IoFailure, EveryFileOperationOfTheSnapshotWrites) {
  struct When {
    const char *name;
    std::function<void(ScratchDir &)> before;  // clean, up to the call
    std::function<void(ScratchDir &)> call;    // the call that writes snapshots
  };
  const When whens[] = {
      {"start", [](ScratchDir &dir) { WriteTree(dir.path(), PopulatedTree()); },
       [](ScratchDir &dir) { EXPECT_EQ(lexora_init(dir.path().c_str()), 0); }},
      {"cleanup",
       [](ScratchDir &dir) {
         WriteTree(dir.path(), PopulatedTree());
         ASSERT_EQ(lexora_init(dir.path().c_str()), 0);
         ASSERT_EQ(lexora_documents_add("books", R"({"id":"x9","title":"Hobbit again"})"), 1);
         ASSERT_EQ(lexora_document_delete("notes", "n1"), 0);
       },
       [](ScratchDir &) { lexora_cleanup(); }},
  };
  for (const When &when : whens) {
    SCOPED_TRACE(when.name);
    lexora_cleanup();
    when.before(dir_);
    const FileSet before = ReadTree(dir_.path());
    when.call(dir_);
    const FileSet clean = ReadTree(dir_.path());
    const Observed clean_next = Restarted();
    int snapshots = 0;
    for (const auto &entry : clean) snapshots += IsSnapshot(entry.first);
    EXPECT_EQ(snapshots, 2) << Describe(clean);
    for (const IoOp &io : kIoOps) {
      if (io.op == LXR_IO_MKDIR) continue;  // a snapshot makes no directory
      int hits = 0;
      for (uint64_t nth = 1; nth <= 8; ++nth) {
        SCOPED_TRACE(std::string(io.name) + " #" + std::to_string(nth));
        lexora_cleanup();
        when.before(dir_);
        lxr_error("marker");
        lxr_io_fail_at(io.op, nth, io.error_number);
        when.call(dir_);
        InjectNothing();
        if (s_initialized) {
          EXPECT_STREQ(lexora_last_error(), "") << "a snapshot is never reported";
        }
        const FileSet files = ReadTree(dir_.path());
        bool failed = false;
        std::set<std::string> names;
        for (const FileSet *set : {&files, &clean}) for (const auto &e : *set) names.insert(e.first);
        for (const std::string &name : names) {
          EXPECT_EQ(name.find(".tmp"), std::string::npos) << name << " left behind";
          auto get = [&name](const FileSet &set) {
            auto it = set.find(name);
            return it == set.end() ? std::string("<absent>") : it->second;
          };
          if (!IsSnapshot(name)) {
            EXPECT_EQ(get(files), get(clean)) << name;
            continue;
          }
          failed |= get(files) != get(clean);
          EXPECT_TRUE(get(files) == get(clean) || get(files) == get(before)) << name;
        }
        hits += failed;
        EXPECT_EQ(Restarted(), clean_next);
      }
      std::printf("[ io failures ] snapshot at %-8s %-16s %2d failing calls checked\n",
                  when.name, io.name, hits);
      // A snapshot is never flushed, neither it nor its directory: should a
      // power loss cut it or take it, its checks fail and the next start
      // does without it.
      if (io.op == LXR_IO_FSYNC || io.op == LXR_IO_DIR_FSYNC)
        EXPECT_EQ(hits, 0);
      else
        EXPECT_GT(hits, 0) << io.name;
    }
  }
}

}  // namespace
