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
#include "frame/digest.h"

constexpr size_t LXR_PATH_SIZE = 16384;
constexpr size_t LXR_FILE_PATH_SIZE = 16448;

// ---- files.cc ------------------------------------------------------------------

// 0, or -1 with "fopen %s: %s" (temporary path), "fwrite %s failed",
// "fsync %s: %s", "fclose %s failed" or "rename %s: %s" (target path); on
// failure the temporary file is removed and the target keeps its content.
// LXR_WRITE_UNFLUSHED with "fsync directory of %s: %s" when only the flush
// of the directory failed: the new content is then in place, but may not
// survive a power loss, so the caller undoes the change (by writing the old
// content back) before it reports the failure.
constexpr int LXR_WRITE_UNFLUSHED = -2;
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
  // Set by begin. A caller may clear it for a file that proves itself when
  // read (a checksum over every byte) and whose loss costs nothing but
  // time: commit then renames it into place without flushing it or its
  // directory, and a power loss can leave it cut or empty, never wrong.
  bool durable;
};
int lxr_atomic_begin(lxr_atomic_file *f, const char *path);
void lxr_atomic_put(lxr_atomic_file *f, const char *data, size_t len);
int lxr_atomic_commit(lxr_atomic_file *f);

// A file written in many small pieces (docs.json, the snapshot): they are
// gathered in one 64 KiB buffer that goes to the file whole, and the digest
// of the bytes follows the buffer, brought up to every byte made whenever
// it is read. It needs no memory of its own beyond itself.
struct lxr_buffered_file {
  static constexpr size_t kSize = size_t{1} << 16;
  lxr_atomic_file file;
  lxr_digest digest;
  size_t used;      // bytes of `buffer` made
  size_t digested;  // of them, the bytes the digest has taken
  char buffer[kSize];

  // Opens the temporary file (lxr_atomic_begin) with nothing made yet.
  int begin(const char *path);
  // The digest of every byte made so far.
  const lxr_digest &digest_now();
  // Bytes made so far.
  uint64_t total() const { return digest.total + (used - digested); }
  void flush();
  // A piece of more than a quarter of the buffer goes to the file directly.
  void put(const void *data, size_t len);
};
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

// ---- file_map.cc ---------------------------------------------------------------

// A whole file, read-only: mapped, or read into a buffer when it cannot be.
struct lxr_file_view {
  const char *data;  // the file's bytes (null until made)
  size_t len;
  bool mapped;       // mapped into memory; otherwise an owned buffer
};
// A pass over every byte of a file while its view is made (a digest): called
// with the view, whole though its pages need not be resident, and each piece
// of the file in order, from offset 0. It returns false when it wants no
// more pieces. A mapped file's pieces are read through its descriptor into
// a buffer, so that a pass over a large file maps none of its pages into
// the process (a view that was read, or a buffer that could not be had,
// gives pieces of the view itself).
struct lxr_view_pass {
  bool (*piece)(void *context, const lxr_file_view &view, uint64_t offset, const char *bytes,
                size_t len);
  void *context;
};
// The most bytes of one piece (a few hundred kilobytes, held in the nearest
// caches while the pass reads them); tests make it small.
extern size_t s_view_piece_bytes;
// Makes a view of the whole file at `path` (never through a final link),
// running `pass` over it when given. The mapping's pages are read when
// first used, not before. LXR_READ_FAILED when it cannot be opened or is no
// regular file (a directory, a device), LXR_READ_OOM ("oom: read %s")
// when it had to be read and no buffer could be had; `out` is untouched on
// failure.
lxr_read_result lxr_map_file(const char *path, lxr_file_view *out,
                             const lxr_view_pass *pass = nullptr);
// Releases the view (a view never made is ignored).
void lxr_unmap_file(lxr_file_view *view);
// Tells the system that the mapped pages of [offset, offset + len) will not
// be read for a while: they leave this process's resident memory and come
// back from the file on the next read. Nothing for a view that was read.
void lxr_view_drop_resident(const lxr_file_view *view, size_t offset, size_t len);
// Asks the system to map the pages of [offset, offset + len) now, from the
// page cache or the file, so that reading them later takes no page fault.
// Nothing for a view that was read; a refusal changes nothing.
void lxr_view_populate(const lxr_file_view *view, size_t offset, size_t len);
// True when `path` itself is a symbolic link.
bool lxr_is_symlink(const char *path);
// Takes the exclusive lock that makes one process at a time the store's
// user. The descriptor that holds it, or -1 with "storage directory '%s' is
// in use by another process" (or another "storage_dir"/"lock" message).
int lxr_store_lock(const char *dir);
// Releases the lock (closes its descriptor; -1 is ignored).
void lxr_store_unlock(int fd);

constexpr size_t LXR_ASIDE_PATH_SIZE = LXR_FILE_PATH_SIZE + 32;
// Renames `path` within its directory to the first free "<path>.<kind>-N"
// (N from 1), written into `aside` (LXR_ASIDE_PATH_SIZE bytes), so that
// whatever replaces the file cannot destroy its bytes. False with errno set
// when it could not be renamed. Reports nothing: the caller says why.
bool lxr_set_aside(const char *path, const char *kind, char *aside);
// Keeps a copy of the file's bytes beside it as "<path>.<kind>-N" (the path
// written into `copy`), reusing the newest such copy when it holds the same
// bytes. 0, or -1 (the write's message set, or none when the file could not
// be read).
int lxr_keep_copy(const char *path, const char *kind, char *copy);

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
// 0, or -1 with "index directory %s is a symbolic link": whether the index's
// directory may be written or removed through.
int lxr_index_dir_usable(const char *store_dir, const char *name);
// Writes list.json: the names of `indexes`, in their order. 0, or -1 with
// the write's message, or "oom: index list" when the text cannot be formed
// (then the previous file stays: never one that misses an index), or
// LXR_WRITE_UNFLUSHED as for lxr_write_file_atomic.
int lxr_save_index_list(const char *store_dir, const lxr_index *const *indexes,
                        uint32_t count);
// Writes the index's files. A new index: docs.json, then meta.json, which
// makes it loadable. An open index: meta.json (the same bytes again), then
// docs.json, which is the one step that makes the change. 0, or -1 with the
// message of the step that failed (the files keep their content), or
// LXR_WRITE_UNFLUSHED when the last step's new file is in place unflushed.
int lxr_index_persist(const char *store_dir, lxr_index *index, bool is_new);
// Removes an index's files (meta.json first, its snapshot last) and its
// directory when empty.
// -1 (nothing removed) when the directory is a symbolic link.
int lxr_index_remove_files(const char *store_dir, const char *name);
// Removes the snapshot of the index named `name` (not through a directory
// that is a symbolic link); nothing is reported.
void lxr_snapshot_remove(const char *store_dir, const char *name);
// Sets aside the docs.json and meta.json that an index no longer listed left
// in the directory of `name`, as "<file>.orphan-N", before a new index of that
// name writes its own, and says so in the error text; a snapshot it left is
// removed without a word (it is no one's data). The number of files set
// aside, or -1 with the message when one could not be.
int lxr_index_set_aside_leftovers(const char *store_dir, const char *name);

// ---- docs_file.cc ------------------------------------------------------------------

// Writes docs.json of the index's live documents atomically, byte-identical
// to writing the array with the JSON library. Needs no memory: 0, or -1 with
// the write's message, or LXR_WRITE_UNFLUSHED. When the new file is in place
// (0 or LXR_WRITE_UNFLUSHED), index->files describes it.
int lxr_docs_json_write(lxr_index *index, const char *path);

// ---- snapshot_write.cc, snapshot_pass.cc, snapshot_load.cc (snapshot_format.h) ----

// The snapshot beside an index's docs.json: what loading that docs.json
// builds, in a form that is opened without parsing anything. A cache: its
// absence, staleness or damage only costs the time of a load from docs.json.
constexpr char LXR_SNAPSHOT_FILE[] = "index.snapshot";
// Writes the snapshot of the index, as a load of its docs.json would build
// it, keyed by index->files (the docs.json and meta.json its memory holds).
// 0 (files.snapshot_current set), or -1 with a message when it could not be
// made or written (the previous file, if any, stays).
// REQUIRES: files.known and files.meta_known; a complete dictionary.
int lxr_snapshot_write(const char *store_dir, lxr_index *index);  // snapshot_write.cc
// A snapshot file mapped, its header of a format this build reads.
struct lxr_snapshot_file {
  lxr_file_view view;
  uint64_t covered_len;  // it describes docs.json's first covered_len bytes
  bool covered_is_body;  // ... which were all of it but its closing bracket
  // Found by the pass that read the file once: its checksum holds and every
  // stored text ends in a zero byte where the slot records say.
  bool whole;
  uint64_t text_zeros;  // the zero bytes of its ids, stored texts and term texts
  // When the pass also checked every term's postings, by the terms' ranks
  // (owned): where their postings start (lxr_snapshot_posting_starts),
  // where their block maxima start (lxr_snapshot_block_starts), and their
  // first slots.
  uint64_t *posting_starts;
  uint64_t *block_starts;
  uint32_t *first_slots;
};
// Maps the snapshot at `path`, reading it once for its checksum and the
// checks that need every byte: false (nothing mapped) when it is absent or
// of another format, version, byte order or layout.
bool lxr_snapshot_open(const char *path, lxr_snapshot_file *out);  // snapshot_pass.cc
void lxr_snapshot_close(lxr_snapshot_file *file);
// A new record of the index named `name` filled from the opened snapshot,
// when it was made from the bytes of docs.json whose first covered_len
// have the digest `covered_digest`, from the meta.json described by
// `files`, and is whole; null otherwise (stale, damaged, or memory ran
// out), with nothing reported. Takes the file's view: the record borrows it
// until it is freed. The record holds the covered documents; the caller
// adds those after them (files.snapshot_current is left false).
// (snapshot_load.cc)
lxr_index *lxr_snapshot_load(lxr_snapshot_file *file, const char *name, const char *primary_key,
                             const lxr_file_state &files, uint64_t covered_digest);
// Lets the pages of the borrowed postings leave the process's resident
// memory once they were read in full (by a change that copied postings):
// they are read back from the snapshot file when next needed. The stored
// texts stay: every hit and every write of docs.json reads them. Nothing for
// an index that borrows no snapshot.
void lxr_snapshot_settle(const lxr_index *index);

// ---- docs_scan.cc ------------------------------------------------------------------

enum lxr_scan_result {
  LXR_SCAN_DONE,   // every element opened
  LXR_SCAN_OTHER,  // not in the form lexora writes: parse it with the JSON library
  LXR_SCAN_OOM,    // memory ran out
};
// Opens the `len` bytes of a docs.json in the form lexora writes it into the
// new record, as the loader's reading with the JSON library would, without
// a message. After LXR_SCAN_OTHER or LXR_SCAN_OOM the record may hold part
// of the documents: the caller starts again from a new one.
lxr_scan_result lxr_docs_scan(lxr_index *index, const char *data, size_t len);
// Opens the end of a docs.json in lexora's form after the bytes a snapshot
// described: "]" alone, or each further element after its comma and then
// "]". Every element must bring an id the record does not hold (otherwise
// LXR_SCAN_OTHER: the caller loads the whole file instead); each new slot's
// change is appended to `changes` (LXR_SCAN_OOM when it cannot be).
lxr_scan_result lxr_docs_scan_appended(lxr_index *index, const char *data, size_t len,
                                       lxr_array<lxr_slot_change> *changes);

// ---- loader.cc ---------------------------------------------------------------------

// Reads <store_dir>/_indexes/list.json (creating the directory). The parsed
// list, or null when it is missing or unusable (an unusable one is set
// aside, with its message).
yyjson_doc *lxr_load_index_list(const char *store_dir);
// The record of one listed index, filled with its stored documents; null
// when the index is skipped (its message set, where there is one). With
// `use_snapshot`, a snapshot made from the very docs.json and meta.json
// found, or from a beginning of that docs.json that documents were
// appended to, gives the record with its dictionary (*from_snapshot set);
// the appended documents are in their slots, their changes in `appended`,
// and the caller brings the dictionary up to date for them and releases
// the changes. Otherwise the record has no dictionary yet, and
// index->files.known tells whether it holds exactly what docs.json holds.
// A docs.json element that is no document (or cannot be had for memory) is
// not opened, and a copy of the file is kept first (lxr_keep_skipped_copy).
lxr_index *lxr_load_index(const char *store_dir, const char *name, bool use_snapshot,
                          bool *from_snapshot, lxr_array<lxr_slot_change> *appended);
// Keeps a copy of a stored file of which `skipped` entries were not opened,
// as "<path>.skipped-N", because the next write would drop them, and says so.
void lxr_keep_skipped_copy(const char *path, uint64_t skipped);
