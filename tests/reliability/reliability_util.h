// What the reliability suites share: a scratch store on a RAM-backed file
// system where there is one (every write is flushed to disk, and hundreds of
// failure runs must stay fast), the stored tree as a map of files, the
// observable state of the library through its public interface, a populated
// store to start from, and the structural invariants of every open index,
// checked from inside.
#pragma once

#include "support/test_support.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "invariants.h"

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;
  const std::string &path() const { return path_; }
  std::string file(const std::string &relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

// Relative path -> bytes of every regular file under a directory.
using FileSet = std::map<std::string, std::string>;
FileSet ReadTree(const std::string &root);
// Makes the tree under `root` hold exactly `files` (plain writes, no flush).
void WriteTree(const std::string &root, const FileSet &files);
std::string Describe(const FileSet &files);


// The state of the library as a caller sees it: the index list, and for each
// listed index its statistics, the get of each probe id (text, or the error)
// and each probe query's search, whole and windowed.
struct Observed {
  std::string list;
  std::string stats;     // every index's statistics text
  std::string docs;      // every probe get
  std::string searches;  // every probe search, without the timing
  std::string all() const { return list + "\n" + stats + "\n" + docs + "\n" + searches; }
  bool operator==(const Observed &other) const { return all() == other.all(); }
};
Observed Observe();
// Document counts only, the part of the statistics that no shortage of
// memory inside a rebuild may change.
std::string DocumentCounts();

// Ids and queries the observation probes: present, deleted and absent ids;
// exact, prefix, typo, multi-token and empty queries.
extern const std::vector<std::string> kProbeIds;
extern const std::vector<std::string> kProbeQueries;

// The stored tree of a populated store: "books" (primary key "id"), "notes"
// (primary key "key") and "empty", made through the library itself.
const FileSet &PopulatedTree();

// Turns every failure injection off (allocation and file operations).
void InjectNothing();
