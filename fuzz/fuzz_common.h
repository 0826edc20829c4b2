// What the fuzz targets share: the files they work in, the oracle's abort
// with a message, and small text helpers.
//
// The files are a tree in memory behind the library's file seam
// (memory_fs.h): no execution touches the disk or waits for a flush. With
// LEXORA_FUZZ_DISK set (to anything but "" or "0") they are real files in a
// private directory instead, so that the same inputs can be replayed on the
// operating system's files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The directory every target works in, made on first use: "/lexora-fuzz" in
// memory; on disk a fresh directory under LEXORA_SCRATCH_DIR, a RAM-backed
// /dev/shm when writable, or TMPDIR, removed at exit.
const std::string &FuzzScratch();
// Whether the files are on disk (LEXORA_FUZZ_DISK).
bool FuzzOnDisk();
// Removes everything inside the scratch directory, keeping it.
// REQUIRES: the library not initialised.
void WipeScratch();
// Makes a file of `bytes` at `path`, with its missing parent directories.
void PlantFile(const std::string &path, const std::string &bytes);
// The bytes of the regular file at `path`; false when there is none.
bool ReadBack(const std::string &path, std::string *bytes);
// Names of the entries directly inside `dir`, sorted.
std::vector<std::string> DirectoryEntries(const std::string &dir);
// Everything under `dir` by relative path: "d" for a directory, "f" and the
// bytes for a file.
std::map<std::string, std::string> TreeUnder(const std::string &dir);

struct lxr_index;
// An index's live documents in slot order: id and stored text.
std::string Documents(const lxr_index &index);
// What an index's answers follow from, as text: its documents' token
// counts, its statistics, and one line per chain, each term in order with
// its postings by document id. Two records of equal text answer alike.
std::string Dictionary(const lxr_index &index);

// Reports a broken expectation and aborts, which libFuzzer records as a crash.
[[noreturn]] void FuzzFail(const std::string &what);
#define FUZZ_CHECK(cond, what)                                             \
  do {                                                                     \
    if (!(cond)) FuzzFail(std::string(#cond) + ": " + std::string(what));  \
  } while (0)

// The input split at its zero bytes into at most `max` pieces.
std::vector<std::string> SplitAtZero(const uint8_t *data, size_t size, size_t max);
// A search result without its own "processingTimeMs" member (a document
// among its hits keeps a member of that name).
std::string WithoutTime(const std::string &result);
// Whether `text` is one JSON value of the given root kind ("obj" or "arr").
bool IsJson(const std::string &text, const char *kind);
