// The file system in memory answers as the disk does: each case runs the
// same calls of the library's file primitives (and of the library itself)
// once on real files and once in memory, under the same absolute path, and
// both runs must give the same transcript: every result, every error text
// (which carries the system's text for errno) and the tree left behind,
// byte for byte. The fuzz targets' findings are only as good as this
// equality.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "memory_fs.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace fs = std::filesystem;

namespace {

// What a case did, line by line.
class Transcript {
 public:
  explicit Transcript(std::string base) : base_(std::move(base)) {}
  const std::string &base() const { return base_; }
  // Both runs get the same base, so a path that turns up in an error text reads the same in the
  // two transcripts.
  std::string at(const std::string &relative) const { return base_ + "/" + relative; }
  // A call's result and the error text it left (cleared before the next).
  void Note(const std::string &what, long result) {
    // The error text is whatever stands at this moment. A successful call does not clear an older
    // message, hence the reset after it; a message left by a call that was not noted shows up in
    // the next note.
    text_ += what + " -> " + std::to_string(result) + " [" + lexora_last_error() + "]\n";
    s_error[0] = '\0';
  }
  void Line(const std::string &line) { text_ += line + "\n"; }
  const std::string &text() const { return text_; }

 private:
  std::string base_;
  std::string text_;
};

// The name is both the trace label and the directory of the case, so it must be a single path
// component. `run` is called twice, once per file system, and may depend on nothing but the
// transcript it is given.
struct FsCase {
  const char *name;
  std::function<void(Transcript &)> run;
};

std::string Read(Transcript &t, const std::string &relative) {
  char *data = nullptr;
  size_t len = 0;
  lxr_read_result read = lxr_read_file(t.at(relative).c_str(), &data, &len);
  // Built from the length, not as a C string, so that zero bytes survive. A failed read and an
  // empty file both show as '', and the result number tells them apart.
  std::string bytes = read == LXR_READ_OK ? std::string(data, len) : "";
  lxr_free(data);
  t.Note("read " + relative + " '" + bytes + "'", read);
  return bytes;
}

void Write(Transcript &t, const std::string &relative, const std::string &bytes) {
  // The write runs as an argument, so it is finished before Note looks at the error text.
  t.Note("write " + relative,
         lxr_write_file_atomic(t.at(relative).c_str(), bytes.data(), bytes.size()));
}

void Kinds(Transcript &t, const std::vector<std::string> &paths) {
  for (const std::string &p : paths) {
    std::string full = t.at(p);
    t.Line("kind " + p + ": exists " + std::to_string(lxr_file_exists(full.c_str())) +
           " link " + std::to_string(lxr_is_symlink(full.c_str())) + " stat " +
           std::to_string(lxr_fs_stat(full.c_str())));
  }
}

// Errors of the system calls themselves, as the callers see them.
void Errno(Transcript &t, const std::string &what, int rc) {
  // errno means something only right after the failing call, so it is turned into text first and
  // looked at only for a nonzero result.
  std::string error = rc != 0 ? std::string(" ") + std::strerror(errno) : "";
  t.Line(what + " -> " + std::to_string(rc) + error);
}

const std::vector<FsCase> &Cases() {
  static const std::vector<FsCase> cases = {
      {"write_read_replace",
       [](Transcript &t) {
         Write(t, "a/f.json", "x");  // no directory yet
         Read(t, "a/f.json");
         lxr_mkdir_p(t.at("a/b/c").c_str());
         // Repeated on purpose, now that the whole path exists. Neither result is noted; a
         // difference would show in the writes below and in the final tree.
         lxr_mkdir_p(t.at("a/b/c").c_str());
         Write(t, "a/f.json", "first");
         Write(t, "a/f.json", "second, longer");
         // One byte over fourteen: if a replacement kept the tail of the longer text, the read
         // below would show it.
         Write(t, "a/f.json", "3");
         Read(t, "a/f.json");
         Write(t, "a/empty", "");
         Read(t, "a/empty");
         // The length is given because the literal taken as a C string would end after "x".
         Write(t, "a/zero", std::string("x\0y", 3));
         Read(t, "a/zero");
         // Here the directory exists and only the file is missing, unlike the first read of this
         // case.
         Read(t, "a/none");
       }},
      {"where_a_file_cannot_go",
       [](Transcript &t) {
         lxr_mkdir_p(t.at("d/target.json").c_str());
         Write(t, "d/target.json", "x");  // the target is a directory
         lxr_mkdir_p(t.at("d/t.json.tmp").c_str());
         Write(t, "d/t.json", "x");  // the temporary path is a directory
         Write(t, "d/plain", "p");
         Write(t, "d/plain/under", "x");  // a file where a directory must be
         lxr_mkdir_p(t.at("d/plain/x/y").c_str());
         Write(t, "d/" + std::string(256, 'n'), "x");  // a name over 255 bytes
         Write(t, "d/stale.json.tmp", "left by a crash");
         Write(t, "d/stale.json", "new");
         // "d/plain/under" goes through a file and "none/x" through a missing directory, two
         // failures the system tells apart. "d/stale.json.tmp" shows what became of the old
         // temporary file after the write to d/stale.json.
         Kinds(t, {"d", "d/plain", "d/plain/under", "d/stale.json.tmp", "d/none", "none/x"});
       }},
      {"every_injected_failure",
       [](Transcript &t) {
         const struct {
           lxr_io_op op;
           int error;
         } ops[] = {{LXR_IO_OPEN, EACCES}, {LXR_IO_WRITE, EIO},  {LXR_IO_FSYNC, EIO},
                    {LXR_IO_CLOSE, EIO},   {LXR_IO_RENAME, EIO}, {LXR_IO_DIR_FSYNC, EIO},
                    {LXR_IO_MKDIR, EACCES}};
         Write(t, "f.json", "old");
         for (const auto &op : ops) {
           for (uint64_t nth = 1; nth <= 2; ++nth) {
             // Armed anew for each round, ahead of the directory and both writes, so that nth
             // moves the failure to a later call of the same kind.
             lxr_io_fail_at(op.op, nth, op.error);
             lxr_mkdir_p(t.at("m/n").c_str());
             // The bytes differ in each round, so the read at its end shows whether this write or
             // an earlier one stands.
             Write(t, "f.json", "new " + std::to_string(op.op) + "/" + std::to_string(nth));
             Write(t, "m/n/g.json", "g");
             // Disarmed before the read, which must report the file as it is and not run into a
             // failure still pending.
             lxr_io_fail_at(LXR_IO_NONE, 0, 0);
             Read(t, "f.json");
           }
         }
       }},
      {"set_aside_and_keep_copy",
       [](Transcript &t) {
         char aside[LXR_ASIDE_PATH_SIZE];
         Write(t, "f.json", "one");
         t.Note("set aside", lxr_set_aside(t.at("f.json").c_str(), "corrupt", aside));
         // Skips the base at the front of the path, leaving the part that begins with "/f.json".
         t.Line(std::string("as ") + (aside + t.base().size()));
         t.Note("set aside again", lxr_set_aside(t.at("f.json").c_str(), "corrupt", aside));
         // The -1 is not a result: it makes Errno write out errno as it stands after the attempt
         // on a file already moved away.
         Errno(t, "errno", -1);
         Write(t, "f.json", "two");
         // The file set aside earlier is still there, so this compares how a further name is
         // picked beside it.
         t.Note("set aside", lxr_set_aside(t.at("f.json").c_str(), "corrupt", aside));
         t.Line(std::string("as ") + (aside + t.base().size()));
         Write(t, "g.json", "same");
         t.Note("copy", lxr_keep_copy(t.at("g.json").c_str(), "skipped", aside));
         // The source has not changed since the first copy; below it is rewritten and copied once
         // more, so both situations are compared.
         t.Note("copy again", lxr_keep_copy(t.at("g.json").c_str(), "skipped", aside));
         t.Line(std::string("as ") + (aside + t.base().size()));
         Write(t, "g.json", "changed");
         t.Note("copy changed", lxr_keep_copy(t.at("g.json").c_str(), "skipped", aside));
         t.Line(std::string("as ") + (aside + t.base().size()));
         t.Note("copy missing", lxr_keep_copy(t.at("none").c_str(), "skipped", aside));
       }},
      {"remove_and_rmdir",
       [](Transcript &t) {
         lxr_mkdir_p(t.at("r/empty").c_str());
         Write(t, "r/file", "x");
         lxr_mkdir_p(t.at("r/full/inner").c_str());
         Errno(t, "remove file", lxr_fs_remove(t.at("r/file").c_str()));
         Errno(t, "remove again", lxr_fs_remove(t.at("r/file").c_str()));
         Errno(t, "remove empty directory", lxr_fs_remove(t.at("r/empty").c_str()));
         Errno(t, "remove full directory", lxr_fs_remove(t.at("r/full").c_str()));
         Errno(t, "rmdir full", lxr_fs_rmdir(t.at("r/full").c_str()));
         // With "inner" gone, "full" is empty but stays, and appears in the final tree as a
         // directory.
         Errno(t, "rmdir inner", lxr_fs_rmdir(t.at("r/full/inner").c_str()));
         Errno(t, "rmdir missing", lxr_fs_rmdir(t.at("r/none").c_str()));
         Write(t, "r/f2", "x");
         Errno(t, "rmdir of a file", lxr_fs_rmdir(t.at("r/f2").c_str()));
         Errno(t, "rmdir through a file", lxr_fs_rmdir(t.at("r/f2/x").c_str()));
       }},
      {"store_lock",
       [](Transcript &t) {
         lxr_mkdir_p(t.at("s").c_str());
         int first = lxr_store_lock(t.at("s").c_str());
         // Only whether a descriptor came back is noted, since its number may differ between the
         // runs.
         t.Note("lock", first >= 0);
         int second = lxr_store_lock(t.at("s").c_str());
         // Asked for while the first lock is still held.
         t.Note("second lock", second);
         lxr_store_unlock(first);
         int third = lxr_store_lock(t.at("s").c_str());
         t.Note("lock after unlock", third >= 0);
         lxr_store_unlock(third);
         t.Note("lock missing", lxr_store_lock(t.at("none").c_str()));
         Write(t, "file", "x");
         t.Note("lock a file", lxr_store_lock(t.at("file").c_str()));
       }},
      {"library_session",
       [](Transcript &t) {
         // Resolved through "..", created on the way.
         std::string dir = t.at("x/../store");
         t.Note("init", lexora_init(dir.c_str()));
         t.Line(std::string("storage ") + s_storage_dir);
         t.Note("create", lexora_index_create("books", "id"));
         t.Note("add", lexora_documents_add(
                           "books", R"([{"id":"1","title":"The Hobbit"},{"id":"2","title":"Dune"}])"));
         t.Note("delete doc", lexora_document_delete("books", "2"));
         t.Note("create notes", lexora_index_create("notes", "key"));
         t.Note("delete notes", lexora_index_delete("notes"));
         // Closes the store, so that its files can be altered below and the next init reads them
         // afresh instead of answering "already initialized".
         lexora_cleanup();
         // One index that exists, one name without an index behind it, and one entry that is not a
         // text.
         Write(t, "store/_indexes/list.json", R"(["books","gone",5])");
         Write(t, "store/books/meta.json", "{not json");
         t.Note("restart", lexora_init(dir.c_str()));
         t.Line(lexora_indexes_list_json());
         // A std::string must not be built from a null pointer, hence the test. Both calls fill
         // the same shared buffer with the same document.
         t.Line(lexora_document_get("books", "1") ? lexora_document_get("books", "1") : "none");
         Write(t, "store/gone/docs.json", "[]");
         // A null key means "id". When files are set aside, the create returns 0 and still leaves
         // a message, and the note records both.
         t.Note("create over leftovers", lexora_index_create("gone", nullptr));
         lexora_cleanup();
         Write(t, "plain", "x");
         t.Note("init on a file", lexora_init(t.at("plain").c_str()));
         t.Note("init under a file", lexora_init(t.at("plain/s").c_str()));
       }},
  };
  return cases;
}

// Relative path -> "d", or "f" and the bytes, of everything under `root` on disk.
std::map<std::string, std::string> DiskTree(const std::string &root) {
  // The map sorts by path, so the order in which the disk lists its entries does not matter.
  std::map<std::string, std::string> tree;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    std::string name = fs::relative(entry.path(), root).string();
    if (entry.is_directory()) {
      tree.emplace(name, "d");
    } else {
      std::ifstream in(entry.path(), std::ios::binary);
      std::ostringstream bytes;
      // For an empty file this inserts nothing and sets the stream's fail bit, but str() still
      // gives "", so the entry is just "f".
      bytes << in.rdbuf();
      tree.emplace(name, "f" + bytes.str());
    }
  }
  return tree;
}

// One line per entry, so a mismatch can be read: a directory gives "a = d", a file holding 3 gives
// "a/f.json = f3".
std::string Describe(const std::map<std::string, std::string> &tree) {
  std::string out;
  for (const auto &entry : tree) out += entry.first + " = " + entry.second + "\n";
  return out;
}

class MemoryFs : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = std::getenv("TMPDIR");
    // In order: /dev/shm if writable, TMPDIR if set and not empty, /tmp.
    std::string root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : base && *base ? base : "/tmp";
    std::string tmpl = root + "/lexora-memfs-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    char resolved[PATH_MAX];
    // Init resolves symbolic links in the storage directory. The base must hold none, or the disk
    // run could report a different path than the run in memory, where the links do not exist.
    ASSERT_NE(realpath(tmpl.c_str(), resolved), nullptr);
    dir_ = resolved;
  }
  void TearDown() override {
    // The library is closed before the switch to the disk, so that it ends on the file system it
    // was opened on.
    lexora_cleanup();
    lxr_io_fail_at(LXR_IO_NONE, 0, 0);
    MemoryFsUseDisk();
    // With an error code, remove_all reports a failed removal here instead of throwing.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string dir_;
};

TEST_F(MemoryFs, AnswersAsTheDiskDoes) {
  for (const FsCase &c : Cases()) {
    SCOPED_TRACE(c.name);
    std::string base = dir_ + "/" + c.name;
    MemoryFsUseDisk();
    fs::create_directory(base);
    Transcript disk(base);
    c.run(disk);
    // Library state is one per process: this drops the lock, the indexes and the last message, so
    // the second run starts as the first did.
    lexora_cleanup();
    const auto disk_tree = DiskTree(base);
    // Gone from the disk before the run in memory: a file view (file_map.cc)
    // opens the disk directly and falls back to the seam only when that fails.
    fs::remove_all(base);

    MemoryFsUse();
    MemoryFsClear();
    // Clearing removed the previous case's tree, so the base is made here, parents included, as
    // create_directory made it on disk.
    lxr_mkdir_p(base.c_str());
    Transcript memory(base);
    c.run(memory);
    lexora_cleanup();
    const auto memory_tree = MemoryFsTree(base);
    MemoryFsUseDisk();

    // Expectations rather than assertions, so a mismatch in one case does not keep the later ones
    // from running.
    EXPECT_EQ(memory.text(), disk.text());
    EXPECT_EQ(Describe(memory_tree), Describe(disk_tree));
    // Two empty transcripts would be equal without having compared anything.
    EXPECT_FALSE(disk.text().empty());
  }
}

// An open stream keeps the inode it was opened on: a rename over the file
// or its removal leaves the reader on the old bytes, as on a disk.
TEST_F(MemoryFs, AnOpenStreamKeepsItsBytes) {
  MemoryFsUse();
  MemoryFsClear();
  MemoryFsWrite("/d/f", "old bytes");
  FILE *reader = lxr_fs->open_read("/d/f");
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(lxr_write_file_atomic("/d/f", "new", 3), 0);
  // Zeroed and filled with at most 31 bytes, so the text is always terminated for the comparison.
  char buffer[32] = {};
  EXPECT_EQ(std::fread(buffer, 1, sizeof buffer - 1, reader), 9u);
  EXPECT_STREQ(buffer, "old bytes");
  std::fclose(reader);
  std::string now;
  ASSERT_TRUE(MemoryFsRead("/d/f", &now));
  EXPECT_EQ(now, "new");
  // The file alone: the replacement left no temporary file beside it.
  EXPECT_EQ(MemoryFsList("/d"), std::vector<std::string>{"f"});
  MemoryFsUseDisk();
}

}  // namespace
