// The library's life cycle (init, cleanup, the initialisation guard), the
// last-error text and the registry of open indexes.
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Starts and ends every test with the library closed, whatever ran before.
class LifecycleTest : public ::testing::Test {
 protected:
  // The fixture calls cleanup without knowing whether the library is open, so cleanup has to be
  // harmless on a closed one. dir_ is built before SetUp and destroyed after TearDown, so the
  // store is closed while its directory object still exists.
  void SetUp() override { lexora_cleanup(); }
  void TearDown() override { lexora_cleanup(); }
  TempDir dir_;
};

// One library function under the guard test; the name only labels a failed expectation.
struct GuardedCall {
  const char *name;
  // Calls the function with arguments that would also be refused on their
  // own, and tells whether the result is the function's failure result.
  std::function<bool()> fails;
};

// The failure result depends on the return type: -1 for int results, a null pointer for
// document_get, and the text "null" or "[]" for functions returning JSON. Since the arguments are
// bad as well, only the error text tells the guard's refusal from an argument check.
const std::vector<GuardedCall> &GuardedCalls() {
  static const std::vector<GuardedCall> calls = {
      {"index_create", [] { return lexora_index_create(nullptr, nullptr) == -1; }},
      {"index_delete", [] { return lexora_index_delete(nullptr) == -1; }},
      {"indexes_list_json", [] { return std::string(lexora_indexes_list_json()) == "[]"; }},
      {"index_stats_json", [] { return std::string(lexora_index_stats_json(nullptr)) == "null"; }},
      {"documents_add", [] { return lexora_documents_add(nullptr, nullptr) == -1; }},
      {"document_get", [] { return lexora_document_get(nullptr, nullptr) == nullptr; }},
      {"document_delete", [] { return lexora_document_delete(nullptr, nullptr) == -1; }},
      {"search", [] { return std::string(lexora_search(nullptr, nullptr, 0, 0)) == "null"; }},
  };
  return calls;
}

// Must be called with the library closed.
void ExpectEveryCallGuarded() {
  for (const GuardedCall &call : GuardedCalls()) {
    // Without this reset, the same message left by the previous entry would let a call pass that
    // sets no error itself.
    s_error[0] = '\0';
    EXPECT_TRUE(call.fails()) << call.name;
    EXPECT_STREQ(lexora_last_error(), "not initialized") << call.name;
  }
}

TEST_F(LifecycleTest, EveryFunctionIsGuardedBeforeInitAndAfterCleanup) {
  ExpectEveryCallGuarded();
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  lexora_cleanup();
  ExpectEveryCallGuarded();
}

TEST_F(LifecycleTest, EmptyStorageDirIsRefusedOpenOrClosed) {
  // The cast gives both list elements the type const char *; a bare nullptr beside "" would not
  // deduce one element type.
  for (const char *dir : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(lexora_init(dir), -1);
    EXPECT_STREQ(lexora_last_error(), "storage_dir empty");
    EXPECT_EQ(s_initialized, 0);
  }
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  for (const char *dir : {static_cast<const char *>(nullptr), ""}) {
    EXPECT_EQ(lexora_init(dir), -1);
    // The argument test comes before the state test.
    EXPECT_STREQ(lexora_last_error(), "storage_dir empty");
    // The refused call must leave the open library open.
    EXPECT_EQ(s_initialized, 1);
  }
}

TEST_F(LifecycleTest, SecondInitIsRefusedAndChangesNothing) {
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("kept", nullptr), 0);
  TempDir other;
  EXPECT_EQ(lexora_init(other.path().c_str()), -1);
  EXPECT_STREQ(lexora_last_error(), "already initialized");
  EXPECT_EQ(std::string(s_storage_dir), dir_.path());
  // A null primary key at creation becomes "id".
  EXPECT_STREQ(lexora_indexes_list_json(), R"([{"name":"kept","primary_key":"id"}])");
}

TEST_F(LifecycleTest, FreshInitLeavesErrorEmpty) {
  // Stale text is planted straight into the buffer, after SetUp's cleanup, so the empty text below
  // has to come from init itself.
  s_error[0] = 'x';
  s_error[1] = '\0';
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  EXPECT_STREQ(lexora_last_error(), "");
}

TEST_F(LifecycleTest, CleanupWithoutInitResetsState) {
  // Gives cleanup a message to clear although init never ran.
  lxr_error("left over %d", 1);
  lexora_cleanup();
  EXPECT_STREQ(lexora_last_error(), "");
  EXPECT_EQ(s_initialized, 0);
  EXPECT_STREQ(s_storage_dir, "");
  EXPECT_EQ(s_indexes, nullptr);
  EXPECT_EQ(s_index_count, 0u);
  EXPECT_EQ(s_index_cap, 0u);
}

TEST_F(LifecycleTest, ReinitOnAnotherDirectoryOpensOnlyItsIndexes) {
  TempDir second;
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("first", nullptr), 0);
  lexora_cleanup();
  EXPECT_STREQ(s_storage_dir, "");

  ASSERT_EQ(lexora_init(second.path().c_str()), 0);
  EXPECT_STREQ(lexora_indexes_list_json(), "[]");
  ASSERT_EQ(lexora_index_create("second", "sku"), 0);
  lexora_cleanup();

  // Cleanup dropped the records from memory, so "first" can only come back from the files in its
  // directory.
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  EXPECT_STREQ(lexora_indexes_list_json(), R"([{"name":"first","primary_key":"id"}])");
}

// Successful create and list calls leave the older message standing, so callers must judge by the
// return value and read the text only after a failure.
TEST_F(LifecycleTest, FailureMessageSurvivesLaterSuccess) {
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  ASSERT_EQ(lexora_index_delete("missing"), -1);
  ASSERT_EQ(lexora_index_create("fine", nullptr), 0);
  ASSERT_STRNE(lexora_indexes_list_json(), "[]");
  EXPECT_STREQ(lexora_last_error(), "index 'missing' not found");
}

TEST_F(LifecycleTest, ResultBufferSurvivesCleanup) {
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  ASSERT_EQ(lexora_index_create("keep", nullptr), 0);
  const char *text = lexora_indexes_list_json();
  // The returned pointer is the static buffer itself, which is why the text can still be read once
  // the library is closed.
  ASSERT_EQ(text, s_result);
  lexora_cleanup();
  EXPECT_STREQ(s_result, R"([{"name":"keep","primary_key":"id"}])");
}

TEST_F(LifecycleTest, StorageDirThatCannotBeADirectoryFailsInit) {
  const std::string file = dir_.file("plain");
  WriteFile(file, "not a store");
  // Far longer than a file name may be, and also longer than the error buffer, so this case covers
  // the cut message too.
  const std::string too_long = dir_.path() + "/" + std::string(9000, 'd');
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {file, "storage_dir '" + file + "' is not a directory"},
      {file + "/below", "storage_dir '" + file + "/below': Not a directory"},
      {too_long, "storage_dir '" + too_long + "': File name too long"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(lexora_init(c.path.c_str()), -1);
    // The prefix "storage_dir '" takes 13 bytes, so the long case keeps 1010 bytes of path and
    // loses the closing quote and the reason. Shorter messages are compared whole, as substr stops
    // at their end.
    EXPECT_EQ(std::string(lexora_last_error()), c.message.substr(0, 1023));
    EXPECT_EQ(s_initialized, 0);
    // A failed init stays closed, which lets the next case call init with no cleanup in between.
    EXPECT_STREQ(s_storage_dir, "");
  }
  EXPECT_EQ(ReadFile(file), "not a store");
}

TEST_F(LifecycleTest, StorageDirIsResolvedOnceToAnAbsolutePath) {
  // A link to the store and a relative path: the store stays where it was
  // opened when the program changes its working directory afterwards.
  fs::create_directories(dir_.file("real/store"));
  fs::create_symlink(dir_.file("real/store"), dir_.file("link"));
  // The working directory belongs to the whole process, so it is saved here and put back for later
  // tests.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  ASSERT_EQ(lexora_init("link"), 0);
  EXPECT_EQ(std::string(s_storage_dir), fs::canonical(dir_.file("real/store")).string());
  // From here the relative name "link" no longer leads to the store; the create below works only
  // through the absolute path kept by init.
  fs::current_path("/");
  ASSERT_EQ(lexora_index_create("books", nullptr), 0);
  fs::current_path(cwd);
  EXPECT_TRUE(FileExists(dir_.file("real/store/books/meta.json")));
  EXPECT_TRUE(fs::is_symlink(dir_.file("link")));
}

// The store's lock, seen from a second real process. The child's own
// library state starts closed (it drops the copy of the parent's).
int InitInChild(const std::string &dir, std::string *message) {
  // The child's memory is separate, so its error text returns through a pipe and its result as the
  // exit status: 0 opened, 1 refused. -2 means no pipe, -3 that the child did not exit normally.
  int fds[2];
  if (pipe(fds) != 0) return -2;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    lexora_cleanup();  // closes the inherited descriptor, not the parent's lock
    int rc = lexora_init(dir.c_str());
    const char *text = lexora_last_error();
    ssize_t ignored = write(fds[1], text, std::strlen(text));
    (void)ignored;
    // _exit ends the child here, without running the test program's exit handlers or flushing
    // stdio buffers copied from the parent.
    _exit(rc == 0 ? 0 : 1);
  }
  // A successful child writes zero bytes, so the read below returns only at end of file, which
  // needs every write end closed, the parent's included.
  close(fds[1]);
  char buffer[2048];
  // One read is enough: the error text is at most 1023 bytes and is written in one call.
  ssize_t got = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  *message = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
  int status = 0;
  // Once this returns the child is gone and its lock with it, so the caller may open the store
  // next.
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

TEST_F(LifecycleTest, OneProcessAtATimeOpensAStore) {
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  std::string message;
  EXPECT_EQ(InitInChild(dir_.path(), &message), 1);
  EXPECT_EQ(message, "storage directory '" + dir_.path() + "' is in use by another process");
  // Released by cleanup; a failed init left nothing open in the other one.
  lexora_cleanup();
  EXPECT_EQ(InitInChild(dir_.path(), &message), 0);
  EXPECT_EQ(message, "");
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
}

TEST_F(LifecycleTest, ALockOfAKilledProcessNeverBlocks) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    // The fork happens while the parent is closed, so no inherited state has to be dropped first.
    char ok = lexora_init(dir_.path().c_str()) == 0 ? 'y' : 'n';
    ssize_t ignored = write(fds[1], &ok, 1);
    (void)ignored;
    // Keeps the store open, and thus locked, until the parent kills the child.
    pause();
    _exit(0);
  }
  close(fds[1]);
  char ok = 0;
  // Blocks until the child has tried its init; otherwise the parent could take the lock first.
  ASSERT_EQ(read(fds[0], &ok, 1), 1);
  close(fds[0]);
  ASSERT_EQ(ok, 'y');
  EXPECT_EQ(lexora_init(dir_.path().c_str()), -1);
  EXPECT_EQ(std::string(lexora_last_error()),
            "storage directory '" + dir_.path() + "' is in use by another process");
  // SIGKILL cannot be caught, so the child never reaches cleanup and the lock must go with the
  // process.
  kill(child, SIGKILL);
  int status = 0;
  // kill only sends the signal; without this wait the init below could still meet the lock.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(lexora_init(dir_.path().c_str()), 0) << lexora_last_error();
}

TEST_F(LifecycleTest, ErrorTextIsCutAt1023Bytes) {
  ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
  std::string name(3000, 'n');
  ASSERT_EQ(lexora_index_delete(name.c_str()), -1);
  std::string expected = "index '" + name;
  // "index '" takes 7 bytes, leaving room for 1016 of the 3000 name bytes.
  EXPECT_EQ(std::string(lexora_last_error()), expected.substr(0, 1023));
}

// ---- registry ----------------------------------------------------------------

class RegistryTest : public LibraryTest {};

TEST_F(RegistryTest, NinthIndexGrowsRegistryFrom8To16) {
  // No slots are reserved until the first index is registered.
  EXPECT_EQ(s_index_cap, 0u);
  std::vector<std::string> names;
  for (int i = 0; i < 9; ++i) {
    names.push_back("ix" + std::to_string(i));
    ASSERT_EQ(lexora_index_create(names.back().c_str(), nullptr), 0);
    // The eighth index (i = 7) still fits in 8 slots; the ninth (i = 8) forces the growth to 16.
    EXPECT_EQ(s_index_cap, i < 8 ? 8u : 16u) << "after index " << i + 1;
  }
  EXPECT_EQ(s_index_count, 9u);
  // Every record must still be found after the array has grown.
  for (const std::string &name : names) {
    lxr_index *found = lxr_index_find(name.c_str());
    ASSERT_NE(found, nullptr) << name;
    EXPECT_STREQ(found->name, name.c_str());
  }
  EXPECT_EQ(lxr_index_find("ix"), nullptr);   // whole names only
  EXPECT_EQ(lxr_index_find("IX0"), nullptr);  // case matters
}

TEST_F(RegistryTest, LookupsTakeTheFirstOfEqualNames) {
  // The registry accepts any record; the loader may register equal names.
  lxr_index *first = lxr_index_new("dup", "first_key");
  lxr_index *second = lxr_index_new("dup", "second_key");
  // The registry keeps the pointer it is given, not a copy, as the pointer comparisons below rely
  // on.
  ASSERT_TRUE(lxr_index_register(first));
  ASSERT_TRUE(lxr_index_register(second));
  EXPECT_EQ(lxr_index_find("dup"), first);
  EXPECT_NE(std::string(lexora_index_stats_json("dup")).find("first_key"), std::string::npos);
  // Create refuses the name since a record already answers to it.
  EXPECT_EQ(lexora_index_create("dup", nullptr), -1);
  EXPECT_STREQ(lexora_last_error(), "index 'dup' already exists");
  // Delete removes the first match, leaving the second answering.
  ASSERT_EQ(lexora_index_delete("dup"), 0);
  EXPECT_EQ(lxr_index_find("dup"), second);
}

}  // namespace
