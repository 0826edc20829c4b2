// lexora through its public interface, exactly as a host program uses it.
#include <cstring>
#include <filesystem>

#include <yyjson.h>

#include "bench_util.h"
#include "engines.h"
#include "lexora.h"

namespace bench {
namespace {

// Passed to each index call below, and also the directory name under the store where
// startup_bytes() looks for docs.json.
constexpr const char *kIndex = "bench";

// The lexora calls take no handle, so open_ is this object's only record of a successful
// lexora_init, and close() uses it to run lexora_cleanup once per init.
class Lexora final : public Engine {
 public:
  ~Lexora() override { close(); }
  const char *name() const override { return "lexora"; }

  bool open(const std::string &path, const Schema &, bool fresh) override {
    close();
    dir_ = path;
    if (fresh) remove_tree(path);
    if (lexora_init(path.c_str()) != 0) return false;
    // Set before the index is created, so that close() still cleans up if a later step fails.
    open_ = true;
    if (fresh && lexora_index_create(kIndex, nullptr) != 0) return false;
    // For a store that is reopened, this is the check that the index is there.
    return std::strcmp(lexora_index_stats_json(kIndex), "null") != 0;
  }

  void close() override {
    if (open_) lexora_cleanup();
    open_ = false;
  }

  bool add(const std::vector<const Doc *> &docs, const std::string &batch,
           size_t count) override {
    if (batch.empty()) return !docs.empty() && lexora_documents_add(kIndex, docs[0]->json.c_str()) == 1;
    // A partial add counts as failure: 99 returned for a count of 100 gives false.
    return lexora_documents_add(kIndex, batch.c_str()) == static_cast<int>(count);
  }

  bool remove(const Doc &doc) override {
    return lexora_document_delete(kIndex, doc.id.c_str()) == 0;
  }

  bool search(const std::string &query, bool, std::vector<std::string> *ids,
              double *seconds) override {
    // lexora expands a token that is no term by itself: the prefix query is
    // the bare prefix.
    double t0 = now();
    const char *result = lexora_search(kIndex, query.c_str(), 10, 0);
    // The clock stops before the JSON is parsed, so reading the ids is not timed.
    if (seconds) *seconds = now() - t0;
    if (std::strcmp(result, "null") == 0) return false;
    if (!ids) return true;
    ids->clear();
    yyjson_doc *doc = yyjson_read(result, std::strlen(result), 0);
    yyjson_val *hits = yyjson_obj_get(yyjson_doc_get_root(doc), "hits");
    size_t i, n;
    yyjson_val *hit;
    yyjson_arr_foreach(hits, i, n, hit) {
      yyjson_val *id = yyjson_obj_get(hit, "id");
      if (yyjson_is_str(id)) {
        ids->push_back(yyjson_get_str(id));
      } else if (yyjson_is_num(id)) {
        char buf[64];
        // Number ids become text without decimals: 42 gives "42".
        std::snprintf(buf, sizeof buf, "%.0f", yyjson_get_num(id));
        ids->push_back(buf);
      }
    }
    yyjson_doc_free(doc);
    return true;
  }

  uint64_t bytes_on_disk() const override { return disk_bytes(dir_); }
  uint64_t startup_bytes() const override {
    return disk_bytes((std::filesystem::path(dir_) / kIndex / "docs.json").string());
  }
  std::string last_error() const override { return lexora_last_error(); }

 private:
  std::string dir_;
  bool open_ = false;
};

}  // namespace

std::unique_ptr<Engine> make_lexora() { return std::make_unique<Lexora>(); }

std::string batch_json(const std::vector<const Doc *> &docs) {
  // Two brackets plus a comma per document, one more than needed: texts of 3 and 5 bytes reserve
  // 12 and fill 11.
  size_t total = 2;
  for (const Doc *d : docs) total += d->json.size() + 1;
  std::string out;
  out.reserve(total);
  out += '[';
  for (size_t i = 0; i < docs.size(); ++i) {
    if (i) out += ',';
    out += docs[i]->json;
  }
  out += ']';
  return out;
}

}  // namespace bench
