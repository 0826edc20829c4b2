// Reading a store's files the way the library's start-up reads them, without
// opening the library: for "lexora export", which streams docs.json, and for
// "lexora check", which must look at a store that start-up would not show
// whole (and that another process may hold open).
//
// The layout, as the library writes it:
//   DIR/_indexes/list.json   a JSON array of index names
//   DIR/NAME/meta.json       {"name":..,"primary_key":..}
//   DIR/NAME/docs.json       [{"__id":id,"raw":"stored JSON text"},...]
// Start-up moves a file it cannot use aside as "FILE.corrupt-N".
#pragma once

#include <yyjson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

struct DocFree {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

// A store exists in DIR when DIR/_indexes is a directory: the library makes
// it on its first start there, and nothing else does.
bool store_exists(const std::string &dir);

bool is_directory(const std::string &path);

// The names start-up accepts from list.json; others it skips.
bool loadable_index_name(std::string_view name);

// One stored file, read whole and parsed with the strict JSON reader.
struct StoredFile {
  enum class State { kMissing, kUnreadable, kInvalid, kOk };
  State state = State::kMissing;
  std::string error;  // kUnreadable: the system's message; kInvalid: the reader's
  uint64_t size = 0;  // bytes read
  std::string text;   // the bytes, kept only when asked for
  Doc doc;            // kOk: the parsed text

  yyjson_val *root() const { return doc ? yyjson_doc_get_root(doc.get()) : nullptr; }
};
StoredFile read_stored_file(const std::string &path, bool keep_text = false);

// A document of docs.json: its id and stored text.
struct DocEntry {
  std::string id;
  std::string raw;
};

// Whether start-up takes this element of docs.json: an object whose first
// "__id" and first "raw" members are strings; `id` and `raw` then view them
// up to their first NUL byte, as the library keeps them.
bool doc_entry_of(yyjson_val *element, std::string_view *id, std::string_view *raw);

// The entries start-up takes from a docs.json root: objects whose first
// "__id" and first "raw" members are strings, in file order. `skipped`
// counts the elements it would pass over.
std::vector<DocEntry> doc_entries(yyjson_val *root, uint64_t *skipped);

// The entries that can still be read from a docs.json text that does not
// parse as a whole (a cut or damaged file): every object in it, found from
// each '{' on, that parses by itself and holds string "__id" and "raw"
// members. An element that is damaged is lost; the ones around it are not.
std::vector<DocEntry> salvage_doc_entries(const std::string &text);

// The "%.0f" id the library derives from a primary-key value (a string up
// to its first NUL byte, or a number); false for any other value.
bool id_of_key_value(yyjson_val *value, std::string *id);

// The id that `raw`, a stored document, has under `key`; false when it is
// not an object or the key gives no id.
bool id_of_document(std::string_view raw, const std::string &key, std::string *id);

// Appends `text` as a JSON string (quoted, escaped). REQUIRES: valid UTF-8.
void append_json_string(std::string &out, std::string_view text);

}  // namespace cli
