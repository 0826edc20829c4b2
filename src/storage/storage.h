// Storage: the file primitives, the stored tree with its three file formats
// and writers, and the loader that reads the tree back at start-up.
//
// Tree under the storage directory:
//   _indexes/list.json     JSON array of index names, in registry order
//   <name>/docs.json       [{"__id":id,"raw":stored text},...], live slots in order
//   <name>/meta.json       {"name":...,"primary_key":...}
// Every file is replaced whole through "<file>.tmp", flushed to disk, renamed
// over the target and the directory flushed, so that at every moment, power
// loss included, a target is either its previous or its new complete content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <yyjson.h>

#include "engine/engine.h"

constexpr size_t LXR_PATH_SIZE = 16384;
constexpr size_t LXR_FILE_PATH_SIZE = 16448;

// ---- files.cc ------------------------------------------------------------------

// 0, or -1 with "fopen %s: %s" (temporary path), "fwrite %s failed",
// "fsync %s: %s", "fclose %s failed" or "rename %s: %s" (target path); on
// failure the temporary file is removed and the target keeps its content.
int lxr_write_file_atomic(const char *path, const char *data, size_t len);
// The same write in pieces: begin (may fail with "fopen %s: %s"), any number
// of puts, then commit (the remaining messages above). A file written this
// way is replaced just as atomically and durably.
struct lxr_atomic_file {
  FILE *file;
  const char *path;
  char tmp[LXR_PATH_SIZE];
  uint64_t written;
  bool failed;
};
int lxr_atomic_begin(lxr_atomic_file *f, const char *path);
void lxr_atomic_put(lxr_atomic_file *f, const char *data, size_t len);
int lxr_atomic_commit(lxr_atomic_file *f);
// Creates the directory and its missing parents (0755); failures are ignored.
void lxr_mkdir_p(const char *path);
enum lxr_read_result {
  LXR_READ_OK,      // *out_data holds the file
  LXR_READ_FAILED,  // it could not be opened or sized; no message
  LXR_READ_OOM,     // no buffer for it: "oom: read %s"
};
// Reads a whole file into a new NUL-terminated buffer (lxr_free). The out
// arguments are untouched on failure.
lxr_read_result lxr_read_file(const char *path, char **out_data, size_t *out_len);
bool lxr_file_exists(const char *path);

// Test hook: make the nth call (1-based) of one file operation fail with
// `error_number`; LXR_IO_NONE turns injection off.
enum lxr_io_op { LXR_IO_NONE, LXR_IO_OPEN, LXR_IO_WRITE, LXR_IO_FSYNC, LXR_IO_CLOSE,
                 LXR_IO_RENAME, LXR_IO_DIR_FSYNC, LXR_IO_MKDIR };
void lxr_io_fail_at(lxr_io_op op, uint64_t nth, int error_number);

// ---- layout.cc ---------------------------------------------------------------------

// Writes "<store_dir>/<name>" into `out`, of LXR_PATH_SIZE bytes.
// REQUIRES: store_dir shorter than LXR_PATH_SIZE - 257 bytes; name at most
// LXR_MAX_INDEX_NAME bytes.
void lxr_index_dir(const char *store_dir, const char *name, char *out);
// Writes "<store_dir>/<name>/<file>" into `out`, of LXR_FILE_PATH_SIZE bytes.
void lxr_index_file(const char *store_dir, const char *name, const char *file, char *out);
// Writes list.json: the names of `indexes`, in their order. File failures
// leave their message; a list that cannot be formed in memory leaves the
// previous file, never one that misses an index.
void lxr_save_index_list(const char *store_dir, const lxr_index *const *indexes,
                         uint32_t count);
// Writes the index's docs.json, then its meta.json. File failures leave
// their message.
void lxr_index_persist(const char *store_dir, lxr_index *index);
// Removes an index's files (meta.json first) and its directory when empty.
void lxr_index_remove_files(const char *store_dir, const char *name);

// ---- docs_file.cc ------------------------------------------------------------------

// Writes docs.json of the index's live documents atomically, byte-identical
// to writing the array with the JSON library, building the element texts
// that are missing. 0, or -1 with the write's message or, when memory ran
// out, "oom: docs.json of index '%s'" (then no file is touched).
int lxr_docs_json_write(lxr_index *index, const char *path);

// ---- loader.cc ---------------------------------------------------------------------

// Reads <store_dir>/_indexes/list.json (creating the directory). The parsed
// list, or null when it is missing or unusable (an unusable one is set
// aside, with its message).
yyjson_doc *lxr_load_index_list(const char *store_dir);
// The record of one listed index, filled with its stored documents and with
// no dictionary yet; null when the index is skipped (its message set, where
// there is one).
lxr_index *lxr_load_index(const char *store_dir, const char *name);
