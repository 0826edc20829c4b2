// Arbitrary bytes as documents: the input, split at its zero bytes, is added
// piece by piece to one index, and parts of each piece (the runs between
// quotation marks, and its start) are searched for (whole, and in a window
// that must be the slice of the whole ranking), fetched and deleted as ids.
// The whole sequence runs on both engines, which must answer byte for byte
// alike; every result must be its failure value or valid JSON; the
// invariants of the index must hold after every call; and a restart must
// give back the same documents and, unless the term table grew, the same
// dictionary and search results.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <yyjson.h>

#include "engine/engine.h"
#include "api/api.h"
#include "frame/frame.h"
#include "fuzz_common.h"
#include "invariants.h"
#include "lexora.h"

namespace {

// Appends `query` unless `queries` holds it: a query asked again of the same
// index answers the same, so asking it twice would check nothing more.
void AddDistinct(std::vector<std::string> *queries, const std::string &query) {
  if (std::find(queries->begin(), queries->end(), query) == queries->end())
    queries->push_back(query);
}

// The piece's first two runs between quotation marks (of at most 40 bytes)
// and its first 24 bytes, each once.
std::vector<std::string> QueriesOf(const std::string &piece) {
  std::vector<std::string> queries;
  size_t start = 0;
  while (queries.size() < 2 && start <= piece.size()) {
    size_t end = piece.find('"', start);
    if (end == std::string::npos) end = piece.size();
    if (end > start && end - start <= 40) AddDistinct(&queries, piece.substr(start, end - start));
    start = end + 1;
  }
  AddDistinct(&queries, piece.substr(0, 24));
  return queries;
}

void CheckState(const char *after) {
  std::string problem = CheckInvariants();
  FUZZ_CHECK(problem.empty(), problem + " after " + after);
}

std::string Search(const std::string &query, int limit, int offset) {
  std::string result = lexora_search("f", query.c_str(), limit, offset);
  FUZZ_CHECK(result == "null" || IsJson(result, "obj"), result);
  CheckState("search");
  return result;
}

// The hits of a search result, each as JSON text.
std::vector<std::string> HitsOf(const std::string &result) {
  std::vector<std::string> hits;
  yyjson_doc *doc = yyjson_read(result.data(), result.size(), 0);
  size_t i, n;
  yyjson_val *hit;
  yyjson_arr_foreach(yyjson_obj_get(yyjson_doc_get_root(doc), "hits"), i, n, hit) {
    char *text = yyjson_val_write(hit, 0, nullptr);
    hits.push_back(text ? text : "");
    free(text);
  }
  yyjson_doc_free(doc);
  return hits;
}

// A window of a search holds exactly its slice of the whole ranking.
void CheckWindow(const std::string &whole, const std::string &window, int limit, int offset) {
  if (whole == "null" || window == "null") {
    FUZZ_CHECK(whole == window, whole + "\n" + window);
    return;
  }
  std::vector<std::string> all = HitsOf(whole);
  std::vector<std::string> part = HitsOf(window);
  size_t from = std::min(all.size(), static_cast<size_t>(offset));
  size_t to = limit == 0 ? all.size() : std::min(all.size(), from + static_cast<size_t>(limit));
  FUZZ_CHECK(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from),
                                      all.begin() + static_cast<std::ptrdiff_t>(to)) == part,
             "window " + std::to_string(limit) + "," + std::to_string(offset) + " is no slice:\n" +
                 whole + "\n" + window);
}

// Everything one engine answers for the input.
std::string Session(const std::vector<std::string> &pieces) {
  const std::string &dir = FuzzScratch();
  WipeScratch();
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_index_create("f", nullptr) == 0, lexora_last_error());
  std::string out;
  std::string last_query;
  for (const std::string &piece : pieces) {
    int rc = lexora_documents_add("f", piece.c_str());
    FUZZ_CHECK(rc >= -1, std::to_string(rc));
    FUZZ_CHECK(rc != -1 || lexora_last_error()[0] != '\0', "a failed add without a message");
    out += std::to_string(rc) + (rc == -1 ? lexora_last_error() : "") + "\n";
    CheckState("add");
    // Each query whole, and the first also in a window that the piece's
    // length picks, which must be the slice of the whole ranking.
    std::vector<std::string> queries = QueriesOf(piece);
    std::string first_whole;
    for (size_t i = 0; i < queries.size(); ++i) {
      std::string whole = Search(queries[i], 0, 0);
      if (i == 0) first_whole = whole;
      out += WithoutTime(whole) + "\n";
    }
    const int limit = static_cast<int>(piece.size() % 4);
    const int offset = static_cast<int>(piece.size() / 4 % 3);
    std::string window = Search(queries[0], limit, offset);
    CheckWindow(first_whole, window, limit, offset);
    out += WithoutTime(window) + "\n";
    last_query = queries[0];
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

  // A restart gives the same documents and, unless the term table grew (a
  // grown table keeps its size, which orders the sums), the same
  // dictionary: every chain with its terms in order, their postings by
  // document id, the statistics, from which every answer follows. The last
  // piece's first query is asked again as well.
  const lxr_index *index = lxr_index_find("f");
  const bool grown = index->bucket_count != 1024;
  const std::string documents = Documents(*index);
  const std::string before = Dictionary(*index);
  const std::string searches_before = WithoutTime(Search(last_query, 0, 0));
  lexora_cleanup();
  FUZZ_CHECK(lexora_init(dir.c_str()) == 0, lexora_last_error());
  FUZZ_CHECK(lexora_last_error()[0] == '\0', lexora_last_error());
  CheckState("restart");
  index = lxr_index_find("f");
  FUZZ_CHECK(index != nullptr, "index lost by a restart");
  FUZZ_CHECK(Documents(*index) == documents, "documents changed by a restart");
  const std::string after = Dictionary(*index);
  if (!grown && index->bucket_count == 1024) {
    FUZZ_CHECK(after == before, "dictionary changed by a restart:\n" + before + "---\n" + after);
    const std::string searches_after = WithoutTime(Search(last_query, 0, 0));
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
  // An execution ends with the files it began with, so that libFuzzer's
  // count of allocations and frees shows the library's leaks only.
  WipeScratch();
  return 0;
}
