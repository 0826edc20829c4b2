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
#include "storage/fs.h"
#include "storage/storage.h"

lxr_read_result lxr_map_file(const char *path, lxr_file_view *out) {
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
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ,
                   MAP_PRIVATE | MAP_POPULATE, fd, 0);
    }
    std::fclose(file);
    if (!regular) return LXR_READ_FAILED;
    if (map != MAP_FAILED) {
      *out = {static_cast<const char *>(map), static_cast<size_t>(st.st_size), true};
      return LXR_READ_OK;
    }
  }
  char *data = nullptr;
  size_t len = 0;
  lxr_read_result read = lxr_read_file(path, &data, &len);
  if (read == LXR_READ_OK) *out = {data, len, false};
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
