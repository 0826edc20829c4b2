// The open store and the commands that are one library call each: create,
// drop, indexes, stats, get, delete, and export, which reads docs.json itself.
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "cli.h"
#include "display.h"
#include "lexora.h"
#include "storefiles.h"

namespace cli {

namespace {

Doc parse_json(const char *text) {
  return Doc(yyjson_read(text, std::strlen(text), 0));
}

std::string str_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v))
                          : std::string();
}

}  // namespace

void require_store(const std::string &dir) {
  if (store_exists(dir)) return;
  if (!is_directory(dir))
    throw Failure("no store in '" + printable(dir) + "': no such directory (give the " +
                  "store's directory with --dir, or make a store with \"lexora create\")");
  throw Failure("no store in '" + printable(dir) + "': it has no _indexes directory " +
                "(give the store's directory with --dir, make a store with " +
                "\"lexora create\", or see with \"lexora check\" what is left of one)");
}

Store::Store(const std::string &dir, Open open, bool suggest_check) {
  if (open == Open::kExisting) require_store(dir);
  if (lexora_init(dir.c_str()) != 0) fail();
  // Opening never fails for unreadable stored files; their messages (a file
  // set aside, an index skipped) are worth a warning, and a file set aside
  // may have taken indexes or documents out of sight.
  error_before_ = lexora_last_error();
  if (!error_before_.empty()) {
    std::fprintf(stderr, "lexora: warning: %s\n", printable(error_before_).c_str());
    if (error_before_.find("set aside") != std::string::npos && suggest_check)
      std::fputs("lexora: run \"lexora check\" to see what is still on disk and "
                 "\"lexora check --repair\" to bring it back\n",
                 stderr);
  }
}

namespace {

// Set by the first change: only then may the library have a file left to
// write (the snapshot of a changed index) when the store is closed.
bool s_changed = false;

}  // namespace

Store::~Store() {
  // Without a change, closing would only free memory and drop the store's
  // lock, which the end of the process does as well (and at once).
  if (s_changed) lexora_cleanup();
}

std::string Store::error() const {
  return lexora_last_error();
}

void Store::fail() const {
  throw Failure(error());
}

void Store::begin_change() {
  s_changed = true;
  error_before_ = lexora_last_error();
}

std::string Store::change_message() const {
  std::string now = lexora_last_error();
  return now == error_before_ ? std::string() : now;
}

void Store::end_change() {
  std::string message = change_message();
  if (!message.empty()) std::fprintf(stderr, "lexora: warning: %s\n", printable(message).c_str());
}

std::string Store::primary_key(const std::string &index) {
  const char *stats = lexora_index_stats_json(index.c_str());
  if (std::strcmp(stats, "null") == 0) fail();
  Doc doc = parse_json(stats);
  return str_member(yyjson_doc_get_root(doc.get()), "primary_key");
}

int Store::add(const std::string &index, const std::string &json) {
  return lexora_documents_add(index.c_str(), json.c_str());
}

std::string format_id_number(double value) {
  char text[512];
  std::snprintf(text, sizeof text, "%.0f", value);
  return std::string(text).substr(0, 255);
}

bool stdout_is_terminal() {
  return isatty(STDOUT_FILENO) == 1;
}

int run_create(const Args &args) {
  Store store(args.dir, Open::kMayCreate);
  const std::string &index = args.positional[0];
  auto key = args.values.find("--primary-key");
  store.begin_change();
  if (lexora_index_create(index.c_str(),
                          key == args.values.end() ? nullptr : key->second.c_str()) != 0)
    store.fail();
  store.end_change();
  std::printf("created index '%s' with primary key '%s'\n", printable(index).c_str(),
              printable(store.primary_key(index)).c_str());
  return 0;
}

int run_drop(const Args &args) {
  Store store(args.dir, Open::kExisting);
  const std::string &index = args.positional[0];
  store.begin_change();
  if (lexora_index_delete(index.c_str()) != 0) store.fail();
  store.end_change();
  std::printf("dropped index '%s'\n", printable(index).c_str());
  return 0;
}

int run_indexes(const Args &args) {
  Store store(args.dir, Open::kExisting);
  const char *list = lexora_indexes_list_json();
  if (args.flag("--json")) {
    std::printf("%s\n", list);
    return 0;
  }
  Doc doc = parse_json(list);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (yyjson_arr_size(root) == 0) {
    std::printf("no indexes in %s\n", printable(args.dir).c_str());
    return 0;
  }
  size_t i, n;
  yyjson_val *entry;
  yyjson_arr_foreach(root, i, n, entry) {
    std::printf("%s  (primary key '%s')\n", printable(str_member(entry, "name")).c_str(),
                printable(str_member(entry, "primary_key")).c_str());
  }
  return 0;
}

int run_stats(const Args &args) {
  Store store(args.dir, Open::kExisting);
  const char *stats = lexora_index_stats_json(args.positional[0].c_str());
  if (std::strcmp(stats, "null") == 0) store.fail();
  if (args.flag("--json")) {
    std::printf("%s\n", stats);
    return 0;
  }
  Doc doc = parse_json(stats);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  yyjson_val *bm25 = yyjson_obj_get(root, "bm25");
  std::printf("index           %s\n", printable(str_member(root, "name")).c_str());
  std::printf("primary key     %s\n", printable(str_member(root, "primary_key")).c_str());
  std::printf("documents       %llu\n", static_cast<unsigned long long>(yyjson_get_uint(
                                            yyjson_obj_get(root, "document_count"))));
  std::printf("terms           %llu\n", static_cast<unsigned long long>(yyjson_get_uint(
                                            yyjson_obj_get(root, "term_count"))));
  std::printf("tokens          %llu\n", static_cast<unsigned long long>(yyjson_get_uint(
                                            yyjson_obj_get(root, "total_tokens"))));
  std::printf("avg doc length  %.2f\n",
              yyjson_get_num(yyjson_obj_get(root, "avg_doc_len")));
  std::printf("bm25            k1 %.1f, b %.2f\n",
              yyjson_get_num(yyjson_obj_get(bm25, "k1")),
              yyjson_get_num(yyjson_obj_get(bm25, "b")));
  return 0;
}

int run_get(const Args &args) {
  Store store(args.dir, Open::kExisting);
  const char *text =
      lexora_document_get(args.positional[0].c_str(), args.positional[1].c_str());
  if (text == nullptr) store.fail();
  std::printf("%s\n", text);
  return 0;
}

int run_delete(const Args &args) {
  Store store(args.dir, Open::kExisting);
  const std::string &index = args.positional[0], &id = args.positional[1];
  store.begin_change();
  if (lexora_document_delete(index.c_str(), id.c_str()) != 0) store.fail();
  store.end_change();
  std::printf("deleted document '%s' from '%s'\n", printable(id).c_str(),
              printable(index).c_str());
  return 0;
}

// Reads the stored file rather than the library, which has no call that
// lists documents: the store is plain JSON on purpose, so that other
// programs (and this one) can read it without opening the library. Nor does
// export need the library: it runs beside a process that has the store open.
int run_export(const Args &args) {
  const std::string &index = args.positional[0];
  auto format = args.values.find("--format");
  const bool bulk = format != args.values.end() && format->second == "bulk";
  if (format != args.values.end() && !bulk && format->second != "ndjson")
    throw UsageError("--format is 'ndjson' or 'bulk', not '" + format->second + "'");
  auto target = args.values.find("--target");
  if (target != args.values.end() && !bulk)
    throw UsageError("--target needs --format bulk");
  // The action line names the target index as a JSON string.
  std::string action_head = "{\"index\":{\"_index\":";
  if (bulk) {
    const std::string &name = target != args.values.end() ? target->second : index;
    std::string quoted;
    append_json_string(quoted, name);
    if (name.empty() || !parse_json(quoted.c_str()))
      throw Failure("the target index name must be non-empty UTF-8 text");
    action_head += quoted + ",\"_id\":";
  }

  require_store(args.dir);
  if (!loadable_index_name(index)) throw Failure("index '" + printable(index) + "' not found");
  std::string path = args.dir + "/" + index + "/docs.json";
  StoredFile file = read_stored_file(path);
  if (file.state == StoredFile::State::kMissing)
    throw Failure("index '" + printable(index) + "' not found (no " + printable(path) + ")");
  if (file.state == StoredFile::State::kUnreadable)
    throw Failure("cannot read " + printable(path) + ": " + file.error);
  if (!yyjson_is_arr(file.root()))
    throw Failure(printable(path) + " is not a stored document list" +
                  (file.doc ? std::string() : ": " + file.error));
  std::string out;
  size_t i, n;
  yyjson_val *element;
  yyjson_arr_foreach(file.root(), i, n, element) {
    std::string_view id, raw;
    // The library skips such entries when it loads the file: so does export.
    if (!doc_entry_of(element, &id, &raw)) continue;
    out.clear();
    if (bulk) {
      out += action_head;
      append_json_string(out, id);
      out += "}}\n";
    }
    out += raw;
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return 0;
}

}  // namespace cli
