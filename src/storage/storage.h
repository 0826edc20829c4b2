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

#include "engine/engine.h"

constexpr size_t LXR_PATH_SIZE = 16384;
constexpr size_t LXR_FILE_PATH_SIZE = 16448;

// ---- files.cc ------------------------------------------------------------------

// 0, or -1 with "fopen %s: %s" (temporary path), "fwrite %s failed",
// "fsync %s: %s", "fclose %s failed" or "rename %s: %s" (target path); on
// failure the temporary file is removed and the target keeps its content.
int lxr_write_file_atomic(const char *path, const char *data, size_t len);
// The same write in pieces: begin (may fail with "fopen %s: %s"), any number
// of puts, then commit (the remaining messages above) or abort (the
// temporary file removed, nothing reported). A file written this way is
// replaced just as atomically and durably.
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
void lxr_atomic_abort(lxr_atomic_file *f);
// Creates the directory and its missing parents (0755); failures are ignored.
void lxr_mkdir_p(const char *path);
// Reads a whole file into a new NUL-terminated buffer (lxr_free). -1 without
// a message when it cannot be opened or sized; "oom: read %s" when the buffer
// cannot be allocated. The out arguments are untouched on failure.
int lxr_read_file(const char *path, char **out_data, size_t *out_len);
bool lxr_file_exists(const char *path);

// Test hook: make the nth call (1-based) of one file operation fail with
// `error_number`; LXR_IO_NONE turns injection off.
enum lxr_io_op { LXR_IO_NONE, LXR_IO_OPEN, LXR_IO_WRITE, LXR_IO_FSYNC, LXR_IO_CLOSE,
                 LXR_IO_RENAME, LXR_IO_DIR_FSYNC, LXR_IO_MKDIR };
void lxr_io_fail_at(lxr_io_op op, uint64_t nth, int error_number);

// ---- layout.cc ---------------------------------------------------------------------

// "<storage dir>/<name>" in one static buffer, overwritten by every call.
const char *lxr_index_dir(const char *name);
void lxr_save_index_list();
void lxr_index_persist(lxr_index *index);
void lxr_index_remove_files(const char *name);

// ---- loader.cc ---------------------------------------------------------------------

void lxr_load_store();
void lxr_index_load(const char *name);
