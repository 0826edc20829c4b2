// Allocation failure at every point of every exported operation. Each
// operation runs once per allocation it makes, with exactly that allocation
// failing, until a run completes without a failure; after each run the
// result, the error text, the memory accounting, the invariants of every open
// index, the observable state and the stored files are checked, and a clean
// follow-up change must bring the library to exactly where a run without any
// failure leads. Like every unit test it runs once per engine (ctest
// registers it a second time for the reference engine), and the engines
// allocate quite differently.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include <yyjson.h>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "api/api.h"
#include "frame/frame.h"
#include "lexora.h"
#include "reliability_util.h"
#include "storage/storage.h"

namespace {

enum class Kind {
  kChange,  // may change the indexes and the files
  kRead,    // changes nothing and keeps nothing
  kSearch,  // changes nothing; may keep its per-index scratch
  kInit,    // opens the populated store
};

struct OpCase {
  const char *name;
  Kind kind;
  // The operation, given the storage directory; its result as text.
  std::function<std::string(const std::string &dir)> run;
  std::string failure;               // its failure result; "" when it has none
  // Prefixes one of which the error text of a failure starts with; empty
  // when a failure leaves the error text unchanged.
  std::vector<std::string> messages;
  std::function<void()> prepare = nullptr;  // clean, before the state is taken
  // The stored tree it starts from; PopulatedTree() when not given.
  std::function<const FileSet &()> tree = nullptr;
};

const FileSet &TreeOf(const OpCase &op) { return op.tree ? op.tree() : PopulatedTree(); }

bool IsSnapshot(const std::string &name) {
  const std::string file = std::string("/") + LXR_SNAPSHOT_FILE;
  return name.size() > file.size() && name.compare(name.size() - file.size(), file.size(), file) == 0;
}

// The populated store as it is after a clean start and cleanup: with the
// snapshot of each index that holds documents.
const FileSet &SnapshottedTree() {
  static const FileSet tree = [] {
    ScratchDir dir;
    WriteTree(dir.path(), PopulatedTree());
    lexora_init(dir.path().c_str());
    lexora_cleanup();
    return ReadTree(dir.path());
  }();
  return tree;
}

// The snapshotted store with a document appended to books' docs.json
// after what its snapshot describes, as an add leaves it before cleanup.
const FileSet &AppendedTree() {
  static const FileSet tree = [] {
    ScratchDir dir;
    WriteTree(dir.path(), SnapshottedTree());
    lexora_init(dir.path().c_str());
    lexora_documents_add("books", R"({"id":"b9","title":"Appended hobbit","body":"red"})");
    FileSet files = ReadTree(dir.path());
    lexora_cleanup();
    return files;
  }();
  return tree;
}

// The snapshots a start writes that loads every index of `tree` from
// docs.json.
const FileSet &SnapshotsOfALoad(const FileSet &tree) {
  static std::map<const FileSet *, FileSet> made;
  auto it = made.find(&tree);
  if (it != made.end()) return it->second;
  FileSet without;
  for (const auto &[name, bytes] : tree)
    if (!IsSnapshot(name)) without[name] = bytes;
  lexora_cleanup();
  ScratchDir dir;
  WriteTree(dir.path(), without);
  lexora_init(dir.path().c_str());
  FileSet snapshots;
  for (const auto &[name, bytes] : ReadTree(dir.path()))
    if (IsSnapshot(name)) snapshots[name] = bytes;
  lexora_cleanup();
  return made[&tree] = snapshots;
}

std::string Int(int rc) { return std::to_string(rc); }
std::string Text(const char *text) { return text ? text : "<null>"; }

// A change of every open index, made without failures: rewrites each index's
// files and rebuilds each dictionary in full or incrementally.
void FollowUp() {
  std::string list = lexora_indexes_list_json();
  for (const char *name : {"books", "notes", "empty", "fresh"}) {
    if (list.find(std::string("\"") + name + "\"") == std::string::npos) continue;
    EXPECT_EQ(lexora_documents_add(name, R"({"id":"~s","key":"~s","body":"sentinel red hob"})"), 1)
        << name << ": " << lexora_last_error();
  }
}

FileSet WithoutList(FileSet files) {
  files.erase("_indexes/list.json");
  return files;
}

// Every file is in its state before or after the operation (absent counts).
void ExpectEachFileBeforeOrAfter(const FileSet &now, const FileSet &before, const FileSet &after) {
  std::set<std::string> names;
  for (const FileSet *set : {&now, &before, &after})
    for (const auto &entry : *set) names.insert(entry.first);
  for (const std::string &name : names) {
    auto get = [&name](const FileSet &set) {
      auto it = set.find(name);
      return it == set.end() ? std::string("<absent>") : it->second;
    };
    std::string is = get(now);
    EXPECT_TRUE(is == get(before) || is == get(after)) << name << " holds " << is;
  }
}

class AllocationFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    InjectNothing();
    lexora_cleanup();
    base_ = lxr_alloc_outstanding();
    PopulatedTree();
    ASSERT_EQ(lxr_alloc_outstanding(), base_);
  }
  void TearDown() override {
    InjectNothing();
    lexora_cleanup();
  }

  // The populated store, opened; or only written, for the init case.
  void Reset(const OpCase &op) {
    lexora_cleanup();
    EXPECT_EQ(lxr_alloc_outstanding(), base_) << "blocks left after cleanup: a leak";
    WriteTree(dir_.path(), TreeOf(op));
    if (op.kind == Kind::kInit) return;
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    if (op.prepare) op.prepare();
  }

  // The observation of the library open; for the init case, it is opened
  // first without failures.
  Observed ObserveOpen(const OpCase &op) {
    if (op.kind == Kind::kInit && !s_initialized) lexora_init(dir_.path().c_str());
    return Observe();
  }

  int Run(const OpCase &op);
  void CheckInit(const OpCase &op, const std::string &value, const Observed &reference,
                 const FileSet &clean_files);

  ScratchDir dir_;
  int64_t base_ = 0;
};

int AllocationFailure::Run(const OpCase &op) {
  if (op.kind == Kind::kInit) SnapshotsOfALoad(TreeOf(op));
  // The run without failures, and the follow-up from both possible states.
  Reset(op);
  const Observed before = ObserveOpen(op);
  const FileSet files_before = ReadTree(dir_.path());
  FollowUp();
  const Observed followup_before = Observe();
  const FileSet followup_before_files = ReadTree(dir_.path());
  Reset(op);
  int64_t start = lxr_alloc_outstanding();
  std::string expected = op.run(dir_.path());
  if (op.kind == Kind::kSearch) expected = WithoutTiming(expected);
  const int64_t kept = lxr_alloc_outstanding() - start;
  const Observed after = Observe();
  const std::string counts_after = DocumentCounts();
  const FileSet files_after = ReadTree(dir_.path());
  FollowUp();
  const Observed followup_after = Observe();
  const FileSet followup_after_files = ReadTree(dir_.path());
  EXPECT_NE(expected, op.failure) << lexora_last_error();

  int points = 0;
  int failures = 0;  // runs that gave the operation's failure result
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE(std::string(op.name) + ", allocation " + std::to_string(n) + " failing");
    Reset(op);
    lxr_error("marker");
    start = lxr_alloc_outstanding();
    lxr_alloc_fail_at(n);
    std::string value = op.run(dir_.path());
    if (op.kind == Kind::kSearch) value = WithoutTiming(value);
    const bool injected = lxr_alloc_failures() > 0;
    InjectNothing();
    const int64_t delta = lxr_alloc_outstanding() - start;
    const std::string error = lexora_last_error();
    if (!injected) {
      EXPECT_EQ(value, expected);
      EXPECT_EQ(Observe(), after);
      EXPECT_EQ(ReadTree(dir_.path()), files_after);
      break;
    }
    ++points;
    EXPECT_EQ(CheckInvariants(), "");
    bool failed = !op.failure.empty() && value == op.failure;
    failures += failed;
    if (op.kind == Kind::kInit) {
      CheckInit(op, value, after, files_after);
      continue;
    }
    if (failed) {
      if (op.messages.empty()) {
        EXPECT_EQ(error, "marker") << "a failure that sets no message";
      } else {
        bool known = false;
        for (const std::string &m : op.messages) known |= error.rfind(m, 0) == 0;
        EXPECT_TRUE(known) << "unexpected message: " << error;
      }
    } else {
      // A search either fails as a whole or gives the complete result.
      EXPECT_EQ(value, expected);
    }
    switch (op.kind) {
      case Kind::kRead:
        EXPECT_EQ(delta, 0) << "a read keeps nothing";
        break;
      case Kind::kSearch: {
        EXPECT_GE(delta, 0);
        EXPECT_LE(delta, kept) << "a search keeps at most its scratch";
        break;
      }
      case Kind::kChange:
      case Kind::kInit:
        break;
    }
    FileSet files = ReadTree(dir_.path());
    if (failed && op.kind == Kind::kChange) {
      // A change that failed changed nothing and wrote nothing. It may keep
      // one block of derived capacity (a registry or a sorted-term array that
      // grew for it) or have dropped one (the dense lengths, when they could
      // not grow with the slots): never more, so nothing leaked.
      EXPECT_LE(delta, 1);
      EXPECT_GE(delta, -1);
      EXPECT_EQ(Observe(), before);
      EXPECT_EQ(files, files_before);
      FollowUp();
      EXPECT_EQ(Observe(), followup_before);
      EXPECT_EQ(ReadTree(dir_.path()), followup_before_files);
      continue;
    }
    // Done (perhaps with a file left unwritten or a dictionary short of
    // some occurrences): the documents are exactly those of the clean run.
    Observed now = Observe();
    EXPECT_EQ(now.list, after.list);
    EXPECT_EQ(now.docs, after.docs);
    EXPECT_EQ(DocumentCounts(), counts_after);
    ExpectEachFileBeforeOrAfter(files, files_before, files_after);
    for (const auto &[name, bytes] : files) {
      const std::string docs = "/docs.json";
      if (name.size() < docs.size() || name.compare(name.size() - docs.size(), docs.size(), docs))
        continue;
      auto was = files_before.find(name), will = files_after.find(name);
      if (was != files_before.end() && will != files_after.end() && bytes == was->second &&
          bytes != will->second) {
        // Building the file ran short: which step did decides the text.
        std::string index = name.substr(0, name.size() - docs.size());
        EXPECT_TRUE(error == "oom: docs.json of index '" + index + "'" ||
                    error == "yyjson: alloc failed" || error == "yyjson: arr failed" ||
                    error == "yyjson: write failed")
            << error;
      }
    }
    for (const auto &[name, bytes] : files) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    // A clean change repairs whatever a shortage inside a rebuild dropped.
    FollowUp();
    EXPECT_EQ(CheckInvariants(), "");
    EXPECT_EQ(Observe(), followup_after);
    EXPECT_EQ(WithoutList(ReadTree(dir_.path())), WithoutList(followup_after_files));
  }
  Reset(op);
  std::printf("[ failure points ] %-20s %-9s engine: %3d points, %3d failed as documented\n",
              op.name, s_engine == LXR_ENGINE_REFERENCE ? "reference" : "fast", points, failures);
  RecordProperty(std::string("points_") + op.name, points);
  return points;
}

// Opening under a shortage: every index is loaded whole, or without the
// documents of a file that was set aside, or not at all; whatever cannot
// be read is set aside byte for byte, never lost, never given a wrong key.
// A snapshot it wrote holds exactly what a clean start writes, and one it
// could not read is left as it was.
void AllocationFailure::CheckInit(const OpCase &op, const std::string &value,
                                  const Observed &reference, const FileSet &clean_files) {
  EXPECT_EQ(value, "0");
  std::string error = lexora_last_error();
  FileSet files = ReadTree(dir_.path());
  const FileSet &tree = TreeOf(op);
  int set_aside = 0, copied = 0, new_snapshots = 0;
  // A start that could not add the documents appended after a snapshot to
  // it loads docs.json, and writes the snapshot of that load.
  const FileSet &loaded = SnapshotsOfALoad(tree);
  for (const auto &[name, bytes] : files) {
    if (!IsSnapshot(name)) continue;
    auto clean = clean_files.find(name);
    auto load = loaded.find(name);
    ASSERT_NE(clean, clean_files.end()) << name << ": a snapshot a clean start does not write";
    auto was = tree.find(name);
    EXPECT_TRUE(bytes == clean->second || (load != loaded.end() && bytes == load->second) ||
                (was != tree.end() && bytes == was->second))
        << name << " is not the snapshot a clean start writes";
    new_snapshots += tree.count(name) == 0;
  }
  for (const auto &[name, bytes] : tree) {
    auto kept = files.find(name);
    auto aside = files.find(name + ".corrupt-1");
    // A file whose entries were not all opened is copied first, since the
    // next write would drop them.
    auto copy = files.find(name + ".skipped-1");
    if (copy != files.end()) {
      EXPECT_EQ(copy->second, bytes) << name;
      ++copied;
    }
    auto load = loaded.find(name);
    if (kept != files.end()) {
      if (load == loaded.end() || kept->second != load->second) {
        EXPECT_EQ(kept->second, bytes) << name;
      }
      EXPECT_EQ(aside, files.end()) << name;
    } else {
      ASSERT_NE(aside, files.end()) << name << " vanished";
      EXPECT_EQ(aside->second, bytes) << name;
      ++set_aside;
    }
  }
  EXPECT_EQ(files.size(), tree.size() + static_cast<size_t>(copied + new_snapshots));
  if (set_aside > 0) {
    EXPECT_EQ(error.rfind("unreadable ", 0), 0u) << error;
  } else if (copied > 0) {
    EXPECT_NE(error.find("entries not opened"), std::string::npos) << error;
  } else if (!error.empty()) {
    EXPECT_EQ(error.rfind("oom: ", 0), 0u) << error;
  }
  // The list shows a subsequence of the indexes, each with its own key.
  Observed now = Observe();
  for (const char *entry : {R"({"name":"books","primary_key":"id"})",
                            R"({"name":"notes","primary_key":"key"})",
                            R"({"name":"empty","primary_key":"id"})"}) {
    bool listed = now.list.find(entry) != std::string::npos;
    bool name_listed = now.list.find(std::string(entry).substr(0, 17)) != std::string::npos;
    EXPECT_EQ(listed, name_listed) << "an index opened with another primary key: " << now.list;
  }
  // Every document an opened index holds is the stored one.
  std::istringstream lines(now.docs);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(": <document '") != std::string::npos) continue;
    EXPECT_NE(reference.docs.find(line), std::string::npos) << line;
  }
  // With nothing set aside or copied, a restart opens exactly what a clean
  // start opens, from whatever snapshots this start left.
  if (set_aside == 0 && copied == 0) {
    lexora_cleanup();
    ASSERT_EQ(lexora_init(dir_.path().c_str()), 0);
    EXPECT_STREQ(lexora_last_error(), "");
    EXPECT_EQ(Observe(), reference);
  }
  FollowUp();
  EXPECT_EQ(CheckInvariants(), "");
}

const std::vector<std::string> kAddMessages = {"oom: documents_add", "oom: documents_json",
                                               "oom: dictionary of index",
                                               "oom: docs"};

std::string Search(const char *query, int limit = 0, int offset = 0) {
  return lexora_search("books", query, limit, offset);
}

std::vector<OpCase> Cases() {
  return {
      {"init", Kind::kInit, [](const std::string &dir) { return Int(lexora_init(dir.c_str())); },
       "", {}},
      {"init_from_snapshots", Kind::kInit,
       [](const std::string &dir) { return Int(lexora_init(dir.c_str())); }, "", {}, nullptr,
       SnapshottedTree},
      {"init_from_snapshots_with_appended_documents", Kind::kInit,
       [](const std::string &dir) { return Int(lexora_init(dir.c_str())); }, "", {}, nullptr,
       AppendedTree},
      {"index_create", Kind::kChange,
       [](const std::string &) { return Int(lexora_index_create("fresh", "key")); }, "-1",
       {"oom: index", "oom: buckets", "oom: docs", "oom: index list"}},
      {"index_delete", Kind::kChange,
       [](const std::string &) { return Int(lexora_index_delete("notes")); }, "-1", {"oom: "}},
      {"indexes_list", Kind::kRead, [](const std::string &) { return Text(lexora_indexes_list_json()); },
       "[]", {}},
      {"index_stats", Kind::kRead,
       [](const std::string &) { return Text(lexora_index_stats_json("books")); }, "null", {"oom: "}},
      {"add_one_new", Kind::kChange,
       [](const std::string &) {
         return Int(lexora_documents_add("books", R"({"id":"x1","title":"Hobbit Atlas","body":"maps"})"));
       },
       "-1", kAddMessages},
      {"add_one_replacing", Kind::kChange,
       [](const std::string &) {
         return Int(lexora_documents_add("books", R"({"title":"Grey Fox","id":"b2","n":[1,2.5,"x"]})"));
       },
       "-1", kAddMessages},
      {"add_one_deleted_id", Kind::kChange,
       [](const std::string &) { return Int(lexora_documents_add("books", R"({"id":"b3","body":"back"})")); },
       "-1", kAddMessages, [] { ASSERT_EQ(lexora_document_delete("books", "b3"), 0); }},
      {"add_batch", Kind::kChange,
       [](const std::string &) {
         return Int(lexora_documents_add("books", R"([
             {"id":"x1","title":"first text","body":"hobbits everywhere"},
             {"id":"b1","title":"The Hobbit, revised","year":1951},
             {"id":"x2","name":"Tested Fox","tags":["red","searching"]},
             {"id":"x1","title":"second text wins","body":"hobbit"},
             {"id":3.0,"body":"numeric id"}])"));
       },
       "-1", kAddMessages},
      {"document_get", Kind::kRead,
       [](const std::string &) { return Text(lexora_document_get("books", "b1")); }, "<null>",
       {"oom: "}},
      {"document_delete", Kind::kChange,
       [](const std::string &) { return Int(lexora_document_delete("books", "b2")); }, "-1",
       {"oom: "}},
      {"search_exact", Kind::kSearch, [](const std::string &) { return Search("hobbit"); },
       "null", {"oom: search"}},
      {"search_prefix", Kind::kSearch, [](const std::string &) { return Search("hob"); },
       "null", {"oom: search"}},
      {"search_typo", Kind::kSearch, [](const std::string &) { return Search("hobit"); },
       "null", {"oom: search"}},
      {"search_mixed_window", Kind::kSearch,
       [](const std::string &) { return Search("red searchng fox hob", 1, 1); }, "null",
       {"oom: search"}},
      {"search_after_delete", Kind::kSearch, [](const std::string &) { return Search("tests red"); },
       "null", {"oom: search"}, [] { ASSERT_EQ(lexora_document_delete("books", "b3"), 0); }},
  };
}

// An add past 768 terms, where the term table doubles and re-links every
// chain, which fixes the order of the typo and prefix sums.
OpCase GrowingAdd() {
  return {"add_growing_terms", Kind::kChange,
          [](const std::string &) {
            std::string body;
            for (int i = 0; i < 770; ++i) body += " w" + std::to_string(i);
            return Int(lexora_documents_add(
                "books", (R"({"id":"x2","title":"many words","body":")" + body + "\"}").c_str()));
          },
          "-1", kAddMessages};
}

TEST_F(AllocationFailure, AnAddThatGrowsTheTermTable) { EXPECT_GT(Run(GrowingAdd()), 770); }

TEST_F(AllocationFailure, EveryOperationAtEveryAllocation) {
  for (const OpCase &op : Cases()) {
    SCOPED_TRACE(op.name);
    int points = Run(op);
    // Catalog reads format straight into the result buffer.
    if (op.kind == Kind::kRead && std::string(op.name) != "indexes_list") {
      EXPECT_EQ(points, 0);
    } else {
      EXPECT_GT(points, 0);
    }
  }
}

// The same changes and searches on indexes opened from their snapshots,
// whose texts and postings are borrowed from the snapshot's view until a
// change copies what it touches.
TEST_F(AllocationFailure, EveryOperationOnIndexesOpenedFromSnapshots) {
  for (OpCase op : Cases()) {
    if (op.kind != Kind::kChange && op.kind != Kind::kSearch) continue;
    SCOPED_TRACE(op.name);
    op.tree = SnapshottedTree;
    EXPECT_GT(Run(op), 0);
  }
}

}  // namespace
