// The file primitives: atomic whole-file write, directory chain creation,
// whole-file read, the store's lock and the symbolic-link test. Nothing else
// of the library writes files, apart from the plain removals of an index's
// files and the renames that set files aside. Every one of them reaches the
// files through the seam (fs.h), and the fault injection sits here, above
// it, so that the nth call of an operation fails alike on every table.
//
// No symbolic link inside the store is ever followed: a temporary file is
// created fresh (O_EXCL) and never through a link (O_NOFOLLOW), a stored file
// is opened for reading with O_NOFOLLOW, and rename replaces a link itself,
// never its target.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "frame/alloc.h"
#include "frame/frame.h"
#include "frame/memory.h"
#include "storage/fs.h"
#include "storage/storage.h"

namespace {

lxr_io_op s_io_fail_op = LXR_IO_NONE;
uint64_t s_io_fail_nth;
uint64_t s_io_calls;
int s_io_fail_errno;

// True when this call of `op` must fail; errno is then set.
bool lxr_io_inject(lxr_io_op op) {
  if (s_io_fail_op != op) return false;
  if (++s_io_calls != s_io_fail_nth) return false;
  errno = s_io_fail_errno;
  return true;
}

// Flushes the directory that holds `path`, so that a rename in it survives a
// power loss. -1 with errno on failure.
int lxr_fsync_parent(const char *path) {
  char dir[LXR_PATH_SIZE];
  const char *slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    std::strcpy(dir, ".");
  } else {
    size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (len >= sizeof dir) len = sizeof dir - 1;
    std::memcpy(dir, path, len);
    dir[len] = '\0';
  }
  if (lxr_io_inject(LXR_IO_DIR_FSYNC)) return -1;
  return lxr_fs->sync_dir(dir);
}

}  // namespace

void lxr_io_fail_at(lxr_io_op op, uint64_t nth, int error_number) {
  s_io_fail_op = op;
  s_io_fail_nth = nth;
  s_io_calls = 0;
  s_io_fail_errno = error_number;
}

int lxr_atomic_begin(lxr_atomic_file *f, const char *path) {
  f->path = path;
  f->failed = false;
  f->durable = true;
  f->written = 0;
  std::snprintf(f->tmp, sizeof f->tmp, "%s.tmp", path);
  f->file = nullptr;
  // A stale temporary file of a process that died mid-write, or anything
  // planted there (a link above all), goes first; the new one is created
  // afresh and never through a link.
  if (!lxr_io_inject(LXR_IO_OPEN)) f->file = lxr_fs->create_fresh(f->tmp);
  if (f->file == nullptr) {
    lxr_error("fopen %s: %s", f->tmp, std::strerror(errno));
    return -1;
  }
  // One buffer for every write (only one file is written at a time): a file
  // written in many small pieces still reaches the system in large writes.
  static char s_write_buffer[1 << 20];
  std::setvbuf(f->file, s_write_buffer, _IOFBF, sizeof s_write_buffer);
  return 0;
}

void lxr_atomic_put(lxr_atomic_file *f, const char *data, size_t len) {
  if (f->failed || len == 0) return;
  // A file's first bytes stand for its write: that is where a short write
  // is injected.
  bool first = f->written == 0;
  size_t written = first && lxr_io_inject(LXR_IO_WRITE) ? len / 2
                                                         : std::fwrite(data, 1, len, f->file);
  f->written += written;
  if (written < len) f->failed = true;
}

int lxr_buffered_file::begin(const char *path) {
  used = digested = 0;
  lxr_digest_init(&digest);
  return lxr_atomic_begin(&file, path);
}

const lxr_digest &lxr_buffered_file::digest_now() {
  lxr_digest_update(&digest, buffer + digested, used - digested);
  digested = used;
  return digest;
}

void lxr_buffered_file::flush() {
  digest_now();
  lxr_atomic_put(&file, buffer, used);
  used = digested = 0;
}

void lxr_buffered_file::put(const void *data, size_t len) {
  if (len > kSize / 4) {
    flush();
    lxr_digest_update(&digest, data, len);
    lxr_atomic_put(&file, static_cast<const char *>(data), len);
    return;
  }
  if (len > kSize - used) flush();
  std::memcpy(buffer + used, data, len);
  used += len;
}

int lxr_atomic_commit(lxr_atomic_file *f) {
  FILE *file = f->file;
  const char *path = f->path;
  f->file = nullptr;
  // The data must be on disk before the rename makes it the target: a rename
  // over unflushed data can leave an empty target after a power loss.
  if (f->failed || std::fflush(file) != 0) {
    std::fclose(file);
    lxr_fs->remove(f->tmp);
    lxr_error("fwrite %s failed", path);
    return -1;
  }
  if (f->durable && (lxr_io_inject(LXR_IO_FSYNC) || lxr_fs->sync(file) != 0)) {
    int saved = errno;
    std::fclose(file);
    lxr_fs->remove(f->tmp);
    lxr_error("fsync %s: %s", path, std::strerror(saved));
    return -1;
  }
  if (lxr_io_inject(LXR_IO_CLOSE)) {
    std::fclose(file);
    lxr_fs->remove(f->tmp);
    lxr_error("fclose %s failed", path);
    return -1;
  }
  if (std::fclose(file) != 0) {
    lxr_fs->remove(f->tmp);
    lxr_error("fclose %s failed", path);
    return -1;
  }
  if (lxr_io_inject(LXR_IO_RENAME) || lxr_fs->rename(f->tmp, path) != 0) {
    int saved = errno;
    lxr_fs->remove(f->tmp);
    lxr_error("rename %s: %s", path, std::strerror(saved));
    return -1;
  }
  // Without this flush the rename itself may be lost by a power failure.
  if (f->durable && lxr_fsync_parent(path) != 0) {
    lxr_error("fsync directory of %s: %s", path, std::strerror(errno));
    return LXR_WRITE_UNFLUSHED;
  }
  return 0;
}

int lxr_write_file_atomic(const char *path, const char *data, size_t len) {
  lxr_atomic_file f;
  if (lxr_atomic_begin(&f, path) != 0) return -1;
  lxr_atomic_put(&f, data, len);  // in one call
  return lxr_atomic_commit(&f);
}

void lxr_mkdir_p(const char *path) {
  char copy[LXR_PATH_SIZE];
  std::snprintf(copy, sizeof copy, "%s", path);
  // From the second byte, so that an absolute path's leading '/' does not ask
  // for a directory with an empty name.
  for (char *p = copy + (copy[0] ? 1 : 0); *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (!lxr_io_inject(LXR_IO_MKDIR)) lxr_fs->mkdir(copy);
    *p = '/';
  }
  if (!lxr_io_inject(LXR_IO_MKDIR)) lxr_fs->mkdir(copy);
}

lxr_read_result lxr_read_file(const char *path, char **out_data, size_t *out_len) {
  FILE *file = lxr_fs->open_read(path);
  if (file == nullptr) return LXR_READ_FAILED;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return LXR_READ_FAILED;
  }
  char *data = static_cast<char *>(lxr_malloc(static_cast<size_t>(size) + 1));
  if (data == nullptr) {
    std::fclose(file);
    lxr_error("oom: read %s", path);
    return LXR_READ_OOM;
  }
  size_t got = std::fread(data, 1, static_cast<size_t>(size), file);
  std::fclose(file);
  data[got] = '\0';
  *out_data = data;
  *out_len = got;
  return LXR_READ_OK;
}

bool lxr_file_exists(const char *path) { return lxr_fs->lstat(path) != LXR_FS_NONE; }

bool lxr_is_symlink(const char *path) { return lxr_fs->lstat(path) == LXR_FS_LINK; }

int lxr_store_lock(const char *dir) {
  int fd = lxr_fs->open_dir(dir);
  if (fd < 0) {
    lxr_error("storage_dir '%s': %s", dir, std::strerror(errno));
    return -1;
  }
  // An advisory lock on the directory itself: no file is added to the store,
  // and the kernel drops the lock with the last descriptor, so a process that
  // was killed never leaves the store locked.
  if (lxr_fs->lock(fd) != 0) {
    int saved = errno;
    lxr_fs->close_dir(fd);
    if (saved == EWOULDBLOCK)
      lxr_error("storage directory '%s' is in use by another process", dir);
    else
      lxr_error("lock %s: %s", dir, std::strerror(saved));
    return -1;
  }
  return fd;
}

void lxr_store_unlock(int fd) {
  if (fd >= 0) lxr_fs->close_dir(fd);
}

bool lxr_set_aside(const char *path, const char *kind, char *aside) {
  for (unsigned n = 1; n < 100000; ++n) {
    std::snprintf(aside, LXR_ASIDE_PATH_SIZE, "%s.%s-%u", path, kind, n);
    if (lxr_file_exists(aside)) continue;
    return lxr_fs->rename(path, aside) == 0;
  }
  errno = EEXIST;
  return false;
}

namespace {

// True when the file at `path` holds exactly `len` bytes of `data`.
bool lxr_same_bytes(const char *path, const char *data, size_t len) {
  char *other = nullptr;
  size_t other_len = 0;
  if (lxr_read_file(path, &other, &other_len) != LXR_READ_OK) return false;
  bool same = other_len == len && std::memcmp(other, data, len) == 0;
  lxr_free(other);
  return same;
}

}  // namespace

int lxr_keep_copy(const char *path, const char *kind, char *copy) {
  char *data = nullptr;
  size_t len = 0;
  if (lxr_read_file(path, &data, &len) != LXR_READ_OK) return -1;
  lxr_text text(data);
  // A store opened again and again before its next change keeps one copy,
  // not one per start: the newest copy is reused when it holds these bytes.
  char newest[LXR_ASIDE_PATH_SIZE] = "";
  for (unsigned n = 1; n < 100000; ++n) {
    std::snprintf(copy, LXR_ASIDE_PATH_SIZE, "%s.%s-%u", path, kind, n);
    if (!lxr_file_exists(copy)) break;
    std::snprintf(newest, sizeof newest, "%s", copy);
  }
  if (newest[0] && lxr_same_bytes(newest, data, len)) {
    std::snprintf(copy, LXR_ASIDE_PATH_SIZE, "%s", newest);
    return 0;
  }
  return lxr_write_file_atomic(copy, data, len);
}
