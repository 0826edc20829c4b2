// Arbitrary bytes as documents: the input, split at its zero bytes, is added
// piece by piece to one index, and parts of each piece (the runs between
// quotation marks, and its start) are searched for, fetched and deleted as
// ids. The whole sequence runs on both engines, which must answer byte for
// byte alike; every result must be its failure value or valid JSON; the
// invariants of the index must hold after every call; and a restart must
// give back the same documents and, unless the term table grew, the same
// search results.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "api/api.h"
#include "frame/frame.h"
#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"

namespace {

std::vector<std::string> QueriesOf(const std::string &piece) {
  std::vector<std::string> queries;
  size_t start = 0;
  while (queries.size() < 5 && start <= piece.size()) {
    size_t end = piece.find('"', start);
    if (end == std::string::npos) end = piece.size();
    if (end > start && end - start <= 40) queries.push_back(piece.substr(start, end - start));
    start = end + 1;
  }
  queries.push_back(piece.substr(0, 24));
  return queries;
}

void CheckState(const char *after) {
  std::string problem = CheckInvariants();
  FUZZ_CHECK(problem.empty(), problem + " after " + after);
}

std::string SearchBoth(const std::string &query, int limit, int offset) {
  std::string result = lexora_search("f", query.c_str(), limit, offset);
  FUZZ_CHECK(result == "null" || IsJson(result, "obj"), result);
  CheckState("search");
  return WithoutTime(result) + "\n";
}

// Everything one engine answers for the input.
std::string Session(const std::vector<std::string> &pieces) {
  const std::string &dir = FuzzScratch();
  WipeDirectory(dir);
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_index_create("f", nullptr) == 0, lexora_last_error());
  std::string out;
  std::vector<std::string> all_queries;
  for (const std::string &piece : pieces) {
    int rc = lexora_documents_add("f", piece.c_str());
    FUZZ_CHECK(rc >= -1, std::to_string(rc));
    FUZZ_CHECK(rc != -1 || lexora_last_error()[0] != '\0', "a failed add without a message");
    out += std::to_string(rc) + (rc == -1 ? lexora_last_error() : "") + "\n";
    CheckState("add");
    std::vector<std::string> queries = QueriesOf(piece);
    for (const std::string &q : queries) {
      out += SearchBoth(q, 0, 0) + SearchBoth(q, 2, 1);
      all_queries.push_back(q);
    }
    // Parts of the input as ids: most are unknown, some are documents.
    for (size_t i = 0; i < queries.size() && i < 2; ++i) {
      const char *text = lexora_document_get("f", queries[i].c_str());
      out += text ? std::string(text) : std::string("<") + lexora_last_error() + ">";
      if (piece.size() % 3 == 0) {
        out += std::to_string(lexora_document_delete("f", queries[i].c_str()));
        CheckState("delete");
      }
      out += "\n";
    }
  }
  std::string stats = lexora_index_stats_json("f");
  FUZZ_CHECK(IsJson(stats, "obj"), stats);
  out += stats + "\n";

  // A restart gives the same documents, and the same rankings unless the
  // term table grew (a grown table keeps its size, which orders the sums).
  const lxr_index *index = lxr_index_find("f");
  bool grown = index->bucket_count != 1024;
  std::string docs_before, searches_before;
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live)
      docs_before += std::string(index->slots[s].id) + "=" + index->slots[s].raw + "\n";
  for (const std::string &q : all_queries) searches_before += SearchBoth(q, 0, 0);
  lexora_cleanup();
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_last_error()[0] == '\0', lexora_last_error());
  CheckState("restart");
  index = lxr_index_find("f");
  FUZZ_CHECK(index != nullptr, "index lost by a restart");
  std::string docs_after, searches_after;
  for (uint32_t s = 0; s < index->slot_count; ++s)
    if (index->slots[s].live)
      docs_after += std::string(index->slots[s].id) + "=" + index->slots[s].raw + "\n";
  FUZZ_CHECK(docs_after == docs_before, "documents changed by a restart");
  if (!grown && index->bucket_count == 1024) {
    for (const std::string &q : all_queries) searches_after += SearchBoth(q, 0, 0);
    FUZZ_CHECK(searches_after == searches_before,
               "searches changed by a restart:\n" + searches_before + "---\n" + searches_after);
  }
  lexora_cleanup();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> pieces = SplitAtZero(data, size, 4);
  s_engine = LXR_ENGINE_FAST;
  std::string fast = Session(pieces);
  s_engine = LXR_ENGINE_REFERENCE;
  std::string reference = Session(pieces);
  s_engine = LXR_ENGINE_FAST;
  FUZZ_CHECK(fast == reference, "engines differ:\n" + fast + "---\n" + reference);
  return 0;
}
