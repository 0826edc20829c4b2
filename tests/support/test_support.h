// Shared test helpers: a fresh storage directory per test, file access, and
// the allocation-failure loop.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

// A temporary storage directory, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string &path);
// A search result with its elapsed time replaced by 0, for comparisons.
std::string WithoutTiming(std::string result);
// Every open index with its primary key and live documents in slot order.
std::string RegistryText();
void WriteFile(const std::string &path, const std::string &content);
bool FileExists(const std::string &path);

// A test with the library initialised on a fresh directory, cleaned up after.
class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Cleans up and initialises again on the same directory.
  void Restart();
  std::string Stats(const char *index);
  std::string Search(const char *index, const char *query, int limit = 0, int offset = 0);

  TempDir dir_;
};

// Runs `op` with allocation 1, 2, 3, ... failing until a run makes no failed
// allocation. `check` is called after each run with whether a failure was
// injected. Returns the number of failure points found.
int ForEachAllocationFailure(const std::function<void()> &op,
                             const std::function<void(bool injected)> &check);
