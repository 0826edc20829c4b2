// Whole-file views: a file mapped read-only into memory, for the files that
// are read whole at every start and of which only part is used afterwards
// (docs.json for its digest, the index snapshot). A file that cannot be
// mapped (an empty one, a file system without mappings, a file reached
// only through the file primitives) is read with lxr_read_file instead, so
// that a view always has the file's bytes.
//
// A mapped file must not be truncated by another program while the view is
// held: reading a page past its new end raises SIGBUS. The store's lock
// keeps other lexora processes out; the view of a snapshot is held as long
// as its index is open (docs/RELIABILITY.md, Known limits).
#include <cstdio>
#include <cstring>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/alloc.h"
#include "frame/memory.h"
#include "storage/fs.h"
#include "storage/storage.h"

size_t s_view_piece_bytes = size_t{256} << 10;

namespace {

// Runs the pass over the view in place, from `from`.
void lxr_pass_in_place(const lxr_file_view &view, const lxr_view_pass &pass, uint64_t from) {
  while (from < view.len) {
    size_t n = view.len - from < s_view_piece_bytes ? view.len - from : s_view_piece_bytes;
    if (!pass.piece(pass.context, view, from, view.data + from, n)) return;
    from += n;
  }
}

// Runs the pass over a mapped view, reading its pieces through `fd`. Should
// a read fail or come short, the rest of the pass reads the mapping, which
// holds the same bytes (or faults, as any read of it would).
void lxr_pass_through(int fd, const lxr_file_view &view, const lxr_view_pass &pass) {
  // Page-aligned: the system's copy into a buffer that is not even
  // cache-line aligned runs at a third of the speed.
  constexpr uintptr_t kPage = 4096;
  lxr_owned<char> owned(static_cast<char *>(lxr_malloc(s_view_piece_bytes + kPage)));
  char *const buffer = reinterpret_cast<char *>(
      (reinterpret_cast<uintptr_t>(owned.get()) + kPage - 1) & ~(kPage - 1));
  uint64_t at = 0;
  while (owned && at < view.len) {
    size_t want = view.len - at < s_view_piece_bytes ? view.len - at : s_view_piece_bytes;
    size_t got = 0;
    while (got < want) {
      ssize_t n = pread(fd, buffer + got, want - got, static_cast<off_t>(at + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < want) break;
    if (!pass.piece(pass.context, view, at, buffer, want)) return;
    at += want;
  }
  lxr_pass_in_place(view, pass, at);
}

}  // namespace

lxr_read_result lxr_map_file(const char *path, lxr_file_view *out, const lxr_view_pass *pass) {
  // Opened through the seam, like every file; a stream with no descriptor
  // behind it (a file system in memory) is read instead of mapped.
  if (FILE *file = lxr_fs->open_read(path)) {
    int fd = fileno(file);
    struct stat st;
    void *map = MAP_FAILED;
    bool regular = true;
    if (fd >= 0 && fstat(fd, &st) == 0) {
      // A directory or a device is no stored file, whatever a read of it
      // would give.
      regular = S_ISREG(st.st_mode);
      if (regular && st.st_size > 0)
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    }
    if (map != MAP_FAILED) {
      *out = {static_cast<const char *>(map), static_cast<size_t>(st.st_size), true};
      if (pass) lxr_pass_through(fd, *out, *pass);
    }
    std::fclose(file);
    if (!regular) return LXR_READ_FAILED;
    if (map != MAP_FAILED) return LXR_READ_OK;
  }
  char *data = nullptr;
  size_t len = 0;
  lxr_read_result read = lxr_read_file(path, &data, &len);
  if (read == LXR_READ_OK) {
    *out = {data, len, false};
    if (pass) lxr_pass_in_place(*out, *pass, 0);
  }
  return read;
}

void lxr_unmap_file(lxr_file_view *view) {
  if (view->data == nullptr) return;
  if (view->mapped)
    munmap(const_cast<char *>(view->data), view->len);
  else
    lxr_free(const_cast<char *>(view->data));
  *view = lxr_file_view{};
}

void lxr_view_populate(const lxr_file_view *view, size_t offset, size_t len) {
#if defined(MADV_POPULATE_READ)
  constexpr int kPopulateRead = MADV_POPULATE_READ;
#else
  constexpr int kPopulateRead = 22;  // Linux 5.14 on; older kernels refuse it
#endif
  if (!view->mapped || offset >= view->len) return;
  if (len > view->len - offset) len = view->len - offset;
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(view->data) + offset;
  uintptr_t end = begin + len;
  begin = begin / page * page;
  // A refusal (an older kernel, a shortage) leaves the pages to be mapped
  // as they are read, as without the request.
  (void)madvise(reinterpret_cast<void *>(begin), end - begin, kPopulateRead);
}

void lxr_view_drop_resident(const lxr_file_view *view, size_t offset, size_t len) {
  if (!view->mapped || offset >= view->len) return;
  if (len > view->len - offset) len = view->len - offset;
  // Whole pages inside the range only: the pages at its edges may hold
  // bytes still in use.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  uintptr_t begin = reinterpret_cast<uintptr_t>(view->data) + offset;
  uintptr_t end = begin + len;
  begin = (begin + page - 1) / page * page;
  end = end / page * page;
  if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_DONTNEED);
}
