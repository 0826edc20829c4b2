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
#include "lexora.h"

namespace cli {

namespace {

struct DocFree {
  void operator()(yyjson_doc *doc) const { yyjson_doc_free(doc); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

Doc parse_json(const char *text) {
  return Doc(yyjson_read(text, std::strlen(text), 0));
}

std::string str_member(yyjson_val *obj, const char *key) {
  yyjson_val *v = yyjson_obj_get(obj, key);
  return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v))
                          : std::string();
}

}  // namespace

Store::Store(const std::string &dir) {
  if (lexora_init(dir.c_str()) != 0) fail();
  // Opening never fails for unreadable stored files; their messages (a file
  // set aside, an index skipped) are worth a warning.
  error_before_ = lexora_last_error();
  if (!error_before_.empty())
    std::fprintf(stderr, "lexora: warning: %s\n", error_before_.c_str());
}

Store::~Store() {
  lexora_cleanup();
}

std::string Store::error() const {
  return lexora_last_error();
}

void Store::fail() const {
  throw Failure(error());
}

void Store::begin_change() {
  error_before_ = lexora_last_error();
}

void Store::end_change() {
  std::string now = lexora_last_error();
  if (now != error_before_)
    throw Failure("the change was made in memory but could not be saved: " + now);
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
  Store store(args.dir);
  const std::string &index = args.positional[0];
  auto key = args.values.find("--primary-key");
  store.begin_change();
  if (lexora_index_create(index.c_str(),
                          key == args.values.end() ? nullptr : key->second.c_str()) != 0)
    store.fail();
  store.end_change();
  std::printf("created index '%s' with primary key '%s'\n", index.c_str(),
              store.primary_key(index).c_str());
  return 0;
}

int run_drop(const Args &args) {
  Store store(args.dir);
  const std::string &index = args.positional[0];
  store.begin_change();
  if (lexora_index_delete(index.c_str()) != 0) store.fail();
  store.end_change();
  std::printf("dropped index '%s'\n", index.c_str());
  return 0;
}

int run_indexes(const Args &args) {
  Store store(args.dir);
  const char *list = lexora_indexes_list_json();
  if (args.flag("--json")) {
    std::printf("%s\n", list);
    return 0;
  }
  Doc doc = parse_json(list);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (yyjson_arr_size(root) == 0) {
    std::printf("no indexes in %s\n", args.dir.c_str());
    return 0;
  }
  size_t i, n;
  yyjson_val *entry;
  yyjson_arr_foreach(root, i, n, entry) {
    std::printf("%s  (primary key '%s')\n", str_member(entry, "name").c_str(),
                str_member(entry, "primary_key").c_str());
  }
  return 0;
}

int run_stats(const Args &args) {
  Store store(args.dir);
  const char *stats = lexora_index_stats_json(args.positional[0].c_str());
  if (std::strcmp(stats, "null") == 0) store.fail();
  if (args.flag("--json")) {
    std::printf("%s\n", stats);
    return 0;
  }
  Doc doc = parse_json(stats);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  yyjson_val *bm25 = yyjson_obj_get(root, "bm25");
  std::printf("index           %s\n", str_member(root, "name").c_str());
  std::printf("primary key     %s\n", str_member(root, "primary_key").c_str());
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
  Store store(args.dir);
  const char *text =
      lexora_document_get(args.positional[0].c_str(), args.positional[1].c_str());
  if (text == nullptr) store.fail();
  std::printf("%s\n", text);
  return 0;
}

int run_delete(const Args &args) {
  Store store(args.dir);
  const std::string &index = args.positional[0], &id = args.positional[1];
  store.begin_change();
  if (lexora_document_delete(index.c_str(), id.c_str()) != 0) store.fail();
  store.end_change();
  std::printf("deleted document '%s' from '%s'\n", id.c_str(), index.c_str());
  return 0;
}

// Reads the stored file rather than the library, which has no call that
// lists documents: the store is plain JSON on purpose, so that other
// programs (and this one) can read it without opening the library.
int run_export(const Args &args) {
  const std::string &index = args.positional[0];
  if (index.empty() || index == "." || index == ".." ||
      index.find('/') != std::string::npos)
    throw Failure("index '" + index + "' not found");
  std::string path = args.dir + "/" + index + "/docs.json";
  FILE *file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (errno == ENOENT)
      throw Failure("index '" + index + "' not found (no " + path + ")");
    throw Failure("cannot read " + path + ": " + std::strerror(errno));
  }
  yyjson_read_err err;
  Doc doc(yyjson_read_fp(file, 0, nullptr, &err));
  std::fclose(file);
  yyjson_val *root = yyjson_doc_get_root(doc.get());
  if (!yyjson_is_arr(root))
    throw Failure(path + " is not a stored document list" +
                  (doc ? std::string() : std::string(": ") + err.msg));
  size_t i, n;
  yyjson_val *entry;
  yyjson_arr_foreach(root, i, n, entry) {
    yyjson_val *raw = yyjson_obj_get(entry, "raw");
    // The library skips such entries when it loads the file: so does export.
    if (!yyjson_is_str(raw) || !yyjson_is_str(yyjson_obj_get(entry, "__id"))) continue;
    std::fwrite(yyjson_get_str(raw), 1, yyjson_get_len(raw), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}

}  // namespace cli
