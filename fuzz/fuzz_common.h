// What the fuzz targets share: a private scratch directory per process
// (removed at exit), wiping it between iterations, the oracle's abort with a
// message, and small text helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The process's own directory, made on first use under LEXORA_SCRATCH_DIR,
// a RAM-backed /dev/shm when writable (every write is flushed), or TMPDIR.
const std::string &FuzzScratch();
// Removes everything inside `dir`, keeping `dir`.
void WipeDirectory(const std::string &dir);
// Names of the entries directly inside `dir`.
std::vector<std::string> DirectoryEntries(const std::string &dir);
// Reports a broken expectation and aborts, which libFuzzer records as a crash.
[[noreturn]] void FuzzFail(const std::string &what);
#define FUZZ_CHECK(cond, what)                                             \
  do {                                                                     \
    if (!(cond)) FuzzFail(std::string(#cond) + ": " + std::string(what));  \
  } while (0)

// The input split at its zero bytes into at most `max` pieces.
std::vector<std::string> SplitAtZero(const uint8_t *data, size_t size, size_t max);
// A search result without its "processingTimeMs" member.
std::string WithoutTime(const std::string &result);
// Whether `text` is one JSON value of the given root kind ("obj" or "arr").
bool IsJson(const std::string &text, const char *kind);
