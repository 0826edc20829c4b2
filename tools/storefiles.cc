// The store's files read as start-up reads them: whole, with the strict JSON
// reader (no flags: standard JSON, valid UTF-8, one value), members found by
// their first occurrence.
#include "storefiles.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"

namespace cli {

namespace {

// The first member of `obj` keyed exactly `key`, as the loader finds it.
yyjson_val *first_member(yyjson_val *obj, std::string_view key) {
  yyjson_obj_iter iter = yyjson_obj_iter_with(obj);
  // Keys are compared with their length, so one that merely starts with `key` before a NUL byte
  // does not match.
  while (yyjson_val *k = yyjson_obj_iter_next(&iter))
    if (std::string_view(yyjson_get_str(k), yyjson_get_len(k)) == key)
      return yyjson_obj_iter_get_val(k);
  return nullptr;
}

// The view points into the parsed document and dies with it.
std::string_view str_of(yyjson_val *v) {
  return {yyjson_get_str(v), yyjson_get_len(v)};
}

// An element of docs.json as an entry, when start-up would take it.
bool entry_of(yyjson_val *element, DocEntry *entry) {
  std::string_view id, raw;
  if (!doc_entry_of(element, &id, &raw)) return false;
  *entry = {std::string(id), std::string(raw)};
  return true;
}

}  // namespace

bool doc_entry_of(yyjson_val *element, std::string_view *id, std::string_view *raw) {
  if (!yyjson_is_obj(element)) return false;
  yyjson_val *id_value = first_member(element, "__id");
  yyjson_val *raw_value = first_member(element, "raw");
  // A missing member is null here, which yyjson_is_str also refuses, so absent and non-string
  // values are rejected together.
  if (!yyjson_is_str(id_value) || !yyjson_is_str(raw_value)) return false;
  *id = str_of(id_value);
  *raw = str_of(raw_value);
  *id = id->substr(0, id->find('\0'));
  *raw = raw->substr(0, raw->find('\0'));
  return true;
}

bool is_directory(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool store_exists(const std::string &dir) {
  return is_directory(dir + "/_indexes");
}

// The name becomes one path component under the store's directory, so a slash, "." or ".." would
// lead elsewhere.
bool loadable_index_name(std::string_view name) {
  return !name.empty() && name.size() <= 255 && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos && name != "." && name != "..";
}

StoredFile read_stored_file(const std::string &path, bool keep_text) {
  StoredFile file;
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    if (errno != ENOENT) {
      file.state = StoredFile::State::kUnreadable;
      file.error = std::strerror(errno);
    }
    return file;
  }
  std::string text;
  char buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, got);
  bool failed = std::ferror(f) != 0;
  // Saved at once because fclose may change errno.
  int error = errno;
  std::fclose(f);
  file.size = text.size();
  if (failed) {
    file.state = StoredFile::State::kUnreadable;
    file.error = std::strerror(error);
    return file;
  }
  yyjson_read_err err;
  // Without the in-situ flag yyjson parses its own copy, so `text` can be moved or freed while the
  // document lives on.
  file.doc.reset(yyjson_read_opts(text.data(), text.size(), 0, nullptr, &err));
  if (file.doc) {
    file.state = StoredFile::State::kOk;
  } else {
    file.state = StoredFile::State::kInvalid;
    file.error = std::string(err.msg) + " at byte " + std::to_string(err.pos);
  }
  // Text that failed to parse is kept too.
  if (keep_text) file.text = std::move(text);
  return file;
}

// Entries keep array order and duplicate ids; a root that is not an array yields none, with
// `skipped` at 0.
std::vector<DocEntry> doc_entries(yyjson_val *root, uint64_t *skipped) {
  std::vector<DocEntry> entries;
  *skipped = 0;
  size_t i, n;
  yyjson_val *element;
  yyjson_arr_foreach(root, i, n, element) {
    DocEntry entry;
    if (entry_of(element, &entry))
      entries.push_back(std::move(entry));
    else
      ++*skipped;
  }
  return entries;
}

// Tries a parse at each '{' outside the entries already recovered. In
// [{"__id":"1","raw":"{}"},{"__id":"2" the first object starts at 1 and takes 23 bytes, so the
// search resumes at 24; the truncated second one fails and is dropped.
std::vector<DocEntry> salvage_doc_entries(const std::string &text) {
  std::vector<DocEntry> entries;
  size_t pos = 0;
  while ((pos = text.find('{', pos)) != std::string::npos) {
    // A '{' inside a stored text is preceded by a quotation mark or a
    // backslash escape and fails at once; a real element parses whole.
    yyjson_read_err err;
    // Stopping when done lets other text follow the object; otherwise every element before the
    // last would fail.
    Doc doc(yyjson_read_opts(const_cast<char *>(text.data() + pos), text.size() - pos,
                             YYJSON_READ_STOP_WHEN_DONE, nullptr, &err));
    DocEntry entry;
    if (doc && entry_of(yyjson_doc_get_root(doc.get()), &entry)) {
      entries.push_back(std::move(entry));
      pos += yyjson_doc_get_read_size(doc.get());
    } else {
      // One byte only, so that an entry nested inside a rejected object is still found.
      ++pos;
    }
  }
  return entries;
}

// Numbers pass through a double and lose their fraction, so 42, 42.0 and "42" all give the id
// "42". Other types, and null for a missing key, return false and leave `id` alone.
bool id_of_key_value(yyjson_val *value, std::string *id) {
  if (yyjson_is_str(value)) {
    std::string_view text = str_of(value);
    *id = std::string(text.substr(0, text.find('\0')));
    return true;
  }
  if (yyjson_is_num(value)) {
    *id = format_id_number(yyjson_get_num(value));
    return true;
  }
  return false;
}

bool id_of_document(std::string_view raw, const std::string &key, std::string *id) {
  Doc doc(yyjson_read_opts(const_cast<char *>(raw.data()), raw.size(), 0, nullptr, nullptr));
  yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
  if (!yyjson_is_obj(root)) return false;
  return id_of_key_value(first_member(root, key), id);
}

void append_json_string(std::string &out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    // Unsigned, since a negative char from a UTF-8 sequence would pass the control test below.
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace cli
