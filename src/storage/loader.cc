// Loading the store at start-up. The loader is lenient: whatever it cannot
// read is skipped or taken as empty and nothing makes lexora_init fail. A file
// that exists but cannot be used is first set aside as "<file>.corrupt-N", so
// that the next change, which would replace it, cannot destroy its bytes. A
// shortage of memory says nothing about a file: it is never taken for damage.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/alloc.h"
#include "frame/digest.h"
#include "frame/frame.h"
#include "frame/json.h"
#include "frame/utf8.h"
#include "storage/storage.h"

namespace {

// Moves an unusable file aside within its directory, under the first free
// name "<path>.corrupt-N", and says so in the error text.
void lxr_set_aside_unreadable(const char *path) {
  char aside[LXR_ASIDE_PATH_SIZE];
  if (lxr_set_aside(path, "corrupt", aside))
    lxr_error("unreadable %s set aside as %s", path, aside);
  else
    lxr_error("unreadable %s could not be set aside: %s", path, std::strerror(errno));
}

// Reads and parses a stored file. Null when it is missing, when memory ran
// out (*oom set, "oom: read %s", the file left alone), or when it exists but
// cannot be read or parsed; such a file is set aside.
yyjson_doc *lxr_load_json(const char *path, bool *oom) {
  *oom = false;
  char *data = nullptr;
  size_t len = 0;
  lxr_read_result read = lxr_read_file(path, &data, &len);
  if (read != LXR_READ_OK) {
    *oom = read == LXR_READ_OOM;
    if (read == LXR_READ_FAILED && lxr_file_exists(path)) lxr_set_aside_unreadable(path);
    return nullptr;
  }
  lxr_text text(data);
  yyjson_doc *doc = lxr_json_read(data, len, oom);
  if (*oom)
    lxr_error("oom: read %s", path);
  else if (doc == nullptr)
    lxr_set_aside_unreadable(path);
  return doc;
}

}  // namespace

void lxr_keep_skipped_copy(const char *path, uint64_t skipped) {
  char copy[LXR_ASIDE_PATH_SIZE];
  if (lxr_keep_copy(path, "skipped", copy) == 0)
    lxr_error("%s: %llu entries not opened; the file is kept as %s", path,
              static_cast<unsigned long long>(skipped), copy);
  else
    lxr_error("%s: %llu entries not opened, and no copy of the file could be kept", path,
              static_cast<unsigned long long>(skipped));
}

yyjson_doc *lxr_load_index_list(const char *store_dir) {
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, "_indexes", dir);
  if (lxr_is_symlink(dir)) {
    lxr_error("index directory %s is a symbolic link; the index list was not read", dir);
    return nullptr;
  }
  lxr_mkdir_p(dir);
  char path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, "_indexes", "list.json", path);
  bool oom = false;
  yyjson_doc *doc = lxr_load_json(path, &oom);
  if (doc != nullptr && !yyjson_is_arr(yyjson_doc_get_root(doc))) {
    // It parses, but the next rewrite of the list would drop its content.
    yyjson_doc_free(doc);
    lxr_set_aside_unreadable(path);
    return nullptr;
  }
  return doc;
}

namespace {

// Opens the documents of docs.json, whose bytes `view` holds, into the new
// record. Marks the record as holding exactly the file when every element
// was opened. False when memory ran out before any could be (the index is
// then skipped: opened without its documents it would lose them).
bool lxr_load_documents(lxr_index *index, const char *docs_path, const lxr_file_view &view) {
  bool oom = false;
  lxr_json_doc docs(lxr_json_read(view.data, view.len, &oom));
  if (oom) {
    lxr_error("oom: read %s", docs_path);
    return false;
  }
  yyjson_val *root = docs.root();
  if (!yyjson_is_arr(root)) {
    lxr_set_aside_unreadable(docs_path);
    return true;
  }
  uint64_t skipped = 0;
  yyjson_arr_iter iter = yyjson_arr_iter_with(root);
  while (yyjson_val *entry = yyjson_arr_iter_next(&iter)) {
    yyjson_val *id = yyjson_is_obj(entry) ? lxr_json_member(entry, "__id", 4) : nullptr;
    yyjson_val *raw = yyjson_is_obj(entry) ? lxr_json_member(entry, "raw", 3) : nullptr;
    // An element that is no document, or one that cannot be had for memory
    // (its message set), is not opened.
    if (!yyjson_is_str(id) || !yyjson_is_str(raw) ||
        !lxr_index_add_raw_doc(index, yyjson_get_str(id), yyjson_get_str(raw)))
      ++skipped;
  }
  // The next change rewrites docs.json from what was opened: the skipped
  // elements would be gone, so the file's bytes are kept first.
  if (skipped) lxr_keep_skipped_copy(docs_path, skipped);
  index->files.known = skipped == 0;
  return true;
}

// The digests of docs.json that a start needs, taken in one pass over it
// while its view is made: of all of it, of all but its last byte (where
// documents appended to it begin), and of the first `covered` bytes (those
// a snapshot describes, when there is one to check).
struct lxr_docs_digests {
  uint64_t covered = 0;  // the snapshot's length; UINT64_MAX for none
  uint64_t whole = 0, body = 0, of_covered = 0;
  lxr_digest d;
  uint64_t at = 0, body_len = 0;
  bool started = false;

  // Takes the digest of the bytes fed so far where a length asked for ends.
  void settle() {
    if (at == covered) of_covered = lxr_digest_final(&d);
    if (at == body_len) body = lxr_digest_final(&d);
  }
  void start(size_t len) {
    lxr_digest_init(&d);
    body_len = len ? len - 1 : 0;
    started = true;
    settle();
  }
  void feed(const char *p, size_t n) {
    while (n > 0) {
      // Up to the next length asked for, then its digest.
      uint64_t stop = at + n;
      if (covered > at && covered < stop) stop = covered;
      if (body_len > at && body_len < stop) stop = body_len;
      size_t take = static_cast<size_t>(stop - at);
      lxr_digest_update(&d, p, take);
      p += take;
      n -= take;
      at = stop;
      settle();
    }
  }
  void finish(size_t len) {
    if (!started) start(len);
    whole = lxr_digest_final(&d);
  }
  static bool piece(void *context, const lxr_file_view &view, uint64_t, const char *bytes,
                    size_t len) {
    auto self = static_cast<lxr_docs_digests *>(context);
    if (!self->started) self->start(view.len);
    self->feed(bytes, len);
    return true;
  }
};

}  // namespace

lxr_index *lxr_load_index(const char *store_dir, const char *name, bool use_snapshot,
                          bool *from_snapshot, lxr_array<lxr_slot_change> *appended) {
  *from_snapshot = false;
  appended->count = 0;
  // Never used as a path: such a name would leave the storage directory; nor
  // a name that a record cannot hold whole: its changes would be written
  // under the cut name and read back under the whole one.
  if (lxr_index_name_problem(name) != nullptr) return nullptr;
  char dir[LXR_PATH_SIZE];
  lxr_index_dir(store_dir, name, dir);
  if (lxr_is_symlink(dir)) {
    lxr_error("index directory %s is a symbolic link; index '%s' skipped", dir, name);
    return nullptr;
  }
  lxr_mkdir_p(dir);
  char meta_path[LXR_FILE_PATH_SIZE];
  char docs_path[LXR_FILE_PATH_SIZE];
  lxr_index_file(store_dir, name, "meta.json", meta_path);
  lxr_index_file(store_dir, name, "docs.json", docs_path);

  lxr_file_state files = {};
  char primary_key[128] = "id";
  {
    // Without a readable meta.json the index is skipped. After a shortage
    // meta.json stays in place, so that the next start opens the index:
    // taking the fallback key would rewrite meta.json with the wrong one.
    char *data = nullptr;
    size_t len = 0;
    lxr_read_result read = lxr_read_file(meta_path, &data, &len);
    if (read != LXR_READ_OK) {
      if (read == LXR_READ_FAILED && lxr_file_exists(meta_path)) lxr_set_aside_unreadable(meta_path);
      return nullptr;
    }
    lxr_text text(data);
    files.meta_len = len;
    files.meta_digest = lxr_digest_of(data, len);
    files.meta_known = true;
    bool oom = false;
    lxr_json_doc meta(lxr_json_read(data, len, &oom));
    if (oom) {
      lxr_error("oom: read %s", meta_path);
      return nullptr;
    }
    // A meta.json that parses to no object (or does not parse) is set aside
    // and the index opens with the fallback key.
    yyjson_val *root = meta.root();
    yyjson_val *key = yyjson_is_obj(root) ? lxr_json_member(root, "primary_key", 11) : nullptr;
    if (yyjson_is_str(key)) {
      // Cut as the record cuts it, never inside a character.
      const char *given = yyjson_get_str(key);
      size_t kept = lxr_utf8_cut(given, std::strlen(given), sizeof primary_key - 1);
      std::memcpy(primary_key, given, kept);
      primary_key[kept] = '\0';
    } else if (!yyjson_is_obj(root)) {
      // The next change rewrites meta.json with the fallback key.
      lxr_set_aside_unreadable(meta_path);
      files.meta_known = false;
    }
  }

  // The snapshot first: the pass over docs.json takes the digest of what it
  // describes.
  lxr_snapshot_file snapshot = {};
  if (use_snapshot && files.meta_known) {
    char snapshot_path[LXR_FILE_PATH_SIZE];
    lxr_index_file(store_dir, name, LXR_SNAPSHOT_FILE, snapshot_path);
    (void)lxr_snapshot_open(snapshot_path, &snapshot);
  }
  lxr_docs_digests digests;
  digests.covered = snapshot.view.data ? snapshot.covered_len : UINT64_MAX;
  const lxr_view_pass pass = {lxr_docs_digests::piece, &digests};
  lxr_file_view docs = {};
  lxr_read_result read = lxr_map_file(docs_path, &docs, &pass);
  if (read == LXR_READ_OOM) {
    lxr_snapshot_close(&snapshot);
    return nullptr;  // skipped for this start, as below
  }
  if (read != LXR_READ_OK ||
      (snapshot.covered_is_body ? snapshot.covered_len >= docs.len
                                : snapshot.covered_len != docs.len))
    lxr_snapshot_close(&snapshot);  // what it describes cannot be this file
  if (read == LXR_READ_OK) {
    files.docs_len = docs.len;
    const bool have_snapshot = snapshot.view.data != nullptr;
    digests.finish(docs.len);
    const uint64_t covered_digest = digests.of_covered;
    files.docs_digest = digests.whole;
    // Whatever opens the file, documents appended to it begin before its
    // last byte (all but which is the body) when that is the array's
    // closing bracket.
    if (docs.len > 0 && docs.data[digests.body_len] == ']') {
      files.body_len = digests.body_len;
      files.body_digest = digests.body;
    }
    if (have_snapshot) {
      // A snapshot that cannot serve says nothing: the load below is the
      // answer, with its own messages.
      char error[LXR_ERROR_SIZE];
      std::memcpy(error, s_error, sizeof error);
      lxr_index *index = lxr_snapshot_load(&snapshot, name, primary_key, files, covered_digest);
      lxr_scan_result rest = LXR_SCAN_OTHER;
      if (index != nullptr) {
        rest = snapshot.covered_is_body
                   ? lxr_docs_scan_appended(index, docs.data + snapshot.covered_len,
                                            docs.len - snapshot.covered_len, appended)
                   : LXR_SCAN_DONE;
        if (rest != LXR_SCAN_DONE) {
          lxr_slot_changes_release(index, appended->data, appended->count);
          appended->count = 0;
          lxr_index_free(index);
        }
      }
      std::memcpy(s_error, error, sizeof error);
      if (rest == LXR_SCAN_DONE) {
        lxr_unmap_file(&docs);
        index->files.snapshot_current = appended->count == 0;
        *from_snapshot = true;
        return index;
      }
    }
  } else if (lxr_file_exists(docs_path)) {
    lxr_set_aside_unreadable(docs_path);
  }

  lxr_index *index = lxr_index_new(name, primary_key);
  if (index != nullptr && read == LXR_READ_OK) {
    // The form lexora writes is read straight from the view; any other is
    // left to the JSON library, from a new record.
    char error[LXR_ERROR_SIZE];
    std::memcpy(error, s_error, sizeof error);
    index->files = files;
    if (lxr_docs_scan(index, docs.data, docs.len) == LXR_SCAN_DONE) {
      lxr_unmap_file(&docs);
      index->files.known = true;
      return index;
    }
    std::memcpy(s_error, error, sizeof error);
    if (index->slot_count > 0) {
      lxr_index_free(index);
      index = lxr_index_new(name, primary_key);
    }
  }
  if (index == nullptr) {
    lxr_unmap_file(&docs);
    return nullptr;
  }
  index->files = files;
  bool loaded = read != LXR_READ_OK || lxr_load_documents(index, docs_path, docs);
  lxr_unmap_file(&docs);
  if (!loaded) {
    // Opened without its documents, the index would lose them at its next
    // change: it is skipped for this start instead.
    lxr_index_free(index);
    return nullptr;
  }
  return index;
}
