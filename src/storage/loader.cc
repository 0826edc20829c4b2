// Loading the store at start-up. The loader is lenient: whatever it cannot
// read is skipped or taken as empty and nothing makes lexora_init fail. A file
// that exists but cannot be used is first set aside as "<file>.corrupt-N", so
// that the next change, which would replace it, cannot destroy its bytes.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/storage.h"

namespace {

// Moves an unusable file aside within its directory, under the first free
// name "<path>.corrupt-N", and says so in the error text.
void lxr_set_aside(const char *path) {
  char aside[LXR_FILE_PATH_SIZE + 32];
  for (unsigned n = 1; n < 100000; ++n) {
    std::snprintf(aside, sizeof aside, "%s.corrupt-%u", path, n);
    if (lxr_file_exists(aside)) continue;
    if (std::rename(path, aside) == 0)
      lxr_error("unreadable %s set aside as %s", path, aside);
    else
      lxr_error("unreadable %s could not be set aside: %s", path, std::strerror(errno));
    return;
  }
}

// Reads and parses a stored file. Null when it is missing, or when it exists
// but cannot be read or parsed; such a file is set aside.
yyjson_doc *lxr_load_json(const char *path) {
  char *data = nullptr;
  size_t len = 0;
  if (lxr_read_file(path, &data, &len) != 0) {
    if (lxr_file_exists(path)) lxr_set_aside(path);
    return nullptr;
  }
  lxr_text text(data);
  yyjson_doc *doc = lxr_json_read(data, len);
  if (doc == nullptr) lxr_set_aside(path);
  return doc;
}

// The string value of the first member of `obj` keyed exactly `key`.
yyjson_val *lxr_first_member(yyjson_val *obj, const char *key, size_t key_len) {
  yyjson_obj_iter iter = yyjson_obj_iter_with(obj);
  while (yyjson_val *k = yyjson_obj_iter_next(&iter)) {
    if (yyjson_get_len(k) == key_len && std::memcmp(yyjson_get_str(k), key, key_len) == 0)
      return yyjson_obj_iter_get_val(k);
  }
  return nullptr;
}

}  // namespace

void lxr_load_store() {
  char dir[LXR_PATH_SIZE];
  std::snprintf(dir, sizeof dir, "%s", lxr_index_dir("_indexes"));
  lxr_mkdir_p(dir);
  char path[LXR_FILE_PATH_SIZE];
  std::snprintf(path, sizeof path, "%s/list.json", dir);
  lxr_json_doc doc(lxr_load_json(path));
  if (!doc) return;
  yyjson_val *root = doc.root();
  if (!yyjson_is_arr(root)) {
    // It parses, but the next rewrite of the list would drop its content.
    lxr_set_aside(path);
    return;
  }
  yyjson_arr_iter iter = yyjson_arr_iter_with(root);
  while (yyjson_val *name = yyjson_arr_iter_next(&iter))
    if (yyjson_is_str(name)) lxr_index_load(yyjson_get_str(name));
}

void lxr_index_load(const char *name) {
  // Never used as a path: such a name would leave the storage directory.
  if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
      std::strcmp(name, "..") == 0)
    return;
  // Nor a name longer than a record holds (create refuses them): its
  // changes would be written under the cut name and read back under the
  // whole one.
  if (std::strlen(name) > LXR_MAX_INDEX_NAME) return;
  char dir[LXR_PATH_SIZE];
  std::snprintf(dir, sizeof dir, "%s", lxr_index_dir(name));
  lxr_mkdir_p(dir);
  char meta_path[LXR_FILE_PATH_SIZE];
  char docs_path[LXR_FILE_PATH_SIZE];
  std::snprintf(meta_path, sizeof meta_path, "%s/meta.json", dir);
  std::snprintf(docs_path, sizeof docs_path, "%s/docs.json", dir);

  char primary_key[128] = "id";
  {
    char *data = nullptr;
    size_t len = 0;
    // Running out of memory says nothing about the file: the index is skipped
    // with meta.json left in place, so that the next start opens it. Taking
    // the fallback key instead would rewrite meta.json with the wrong one.
    uint64_t failures_before = lxr_alloc_failure_count();
    if (lxr_read_file(meta_path, &data, &len) != 0) {
      // Without a readable meta.json the index is skipped.
      if (lxr_file_exists(meta_path) && lxr_alloc_failure_count() == failures_before)
        lxr_set_aside(meta_path);
      return;
    }
    lxr_text text(data);
    lxr_json_doc meta(lxr_json_read(data, len));
    if (!meta && lxr_alloc_failure_count() != failures_before) {
      lxr_error("oom: read %s", meta_path);
      return;
    }
    yyjson_val *root = meta.root();
    yyjson_val *key = yyjson_is_obj(root) ? lxr_first_member(root, "primary_key", 11) : nullptr;
    if (yyjson_is_str(key)) {
      std::snprintf(primary_key, sizeof primary_key, "%s", yyjson_get_str(key));
    } else if (!yyjson_is_obj(root)) {
      // The next change rewrites meta.json with the fallback key.
      lxr_set_aside(meta_path);
    }
  }

  lxr_index *index = lxr_index_new(name, primary_key);
  if (index == nullptr) return;
  {
    lxr_json_doc docs(lxr_load_json(docs_path));
    yyjson_val *root = docs.root();
    if (docs && !yyjson_is_arr(root)) lxr_set_aside(docs_path);
    if (yyjson_is_arr(root)) {
      yyjson_arr_iter iter = yyjson_arr_iter_with(root);
      while (yyjson_val *entry = yyjson_arr_iter_next(&iter)) {
        if (!yyjson_is_obj(entry)) continue;
        yyjson_val *id = lxr_first_member(entry, "__id", 4);
        yyjson_val *raw = lxr_first_member(entry, "raw", 3);
        if (yyjson_is_str(id) && yyjson_is_str(raw))
          lxr_index_add_raw_doc(index, yyjson_get_str(id), yyjson_get_str(raw));
      }
    }
  }
  lxr_index_rebuild_all(index);
  if (!lxr_index_register(index)) lxr_index_free(index);
}
