// The three file primitives: atomic whole-file write, directory chain
// creation and whole-file read. Nothing else of the library writes files,
// apart from the plain removals of an index's files.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame/alloc.h"
#include "frame/frame.h"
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
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

}  // namespace

void lxr_io_fail_at(lxr_io_op op, uint64_t nth, int error_number) {
  s_io_fail_op = op;
  s_io_fail_nth = nth;
  s_io_calls = 0;
  s_io_fail_errno = error_number;
}

int lxr_write_file_atomic(const char *path, const char *data, size_t len) {
  char tmp[LXR_PATH_SIZE];
  std::snprintf(tmp, sizeof tmp, "%s.tmp", path);
  FILE *file = lxr_io_inject(LXR_IO_OPEN) ? nullptr : std::fopen(tmp, "wb");
  if (file == nullptr) {
    lxr_error("fopen %s: %s", tmp, std::strerror(errno));
    return -1;
  }
  if (len != 0) {
    size_t written = lxr_io_inject(LXR_IO_WRITE) ? len / 2 : std::fwrite(data, 1, len, file);
    if (written < len) {
      std::fclose(file);
      std::remove(tmp);
      lxr_error("fwrite %s failed", path);
      return -1;
    }
  }
  // The data must be on disk before the rename makes it the target: a rename
  // over unflushed data can leave an empty target after a power loss.
  if (std::fflush(file) != 0) {
    std::fclose(file);
    std::remove(tmp);
    lxr_error("fwrite %s failed", path);
    return -1;
  }
  if (lxr_io_inject(LXR_IO_FSYNC) || fsync(fileno(file)) != 0) {
    int saved = errno;
    std::fclose(file);
    std::remove(tmp);
    lxr_error("fsync %s: %s", path, std::strerror(saved));
    return -1;
  }
  if (lxr_io_inject(LXR_IO_CLOSE)) {
    std::fclose(file);
    std::remove(tmp);
    lxr_error("fclose %s failed", path);
    return -1;
  }
  if (std::fclose(file) != 0) {
    std::remove(tmp);
    lxr_error("fclose %s failed", path);
    return -1;
  }
  if (lxr_io_inject(LXR_IO_RENAME) || std::rename(tmp, path) != 0) {
    int saved = errno;
    std::remove(tmp);
    lxr_error("rename %s: %s", path, std::strerror(saved));
    return -1;
  }
  // Without this flush the rename itself may be lost by a power failure.
  if (lxr_fsync_parent(path) != 0) {
    lxr_error("fsync directory of %s: %s", path, std::strerror(errno));
    return -1;
  }
  return 0;
}

void lxr_mkdir_p(const char *path) {
  char copy[LXR_PATH_SIZE];
  std::snprintf(copy, sizeof copy, "%s", path);
  // From the second byte, so that an absolute path's leading '/' does not ask
  // for a directory with an empty name.
  for (char *p = copy + (copy[0] ? 1 : 0); *p; ++p) {
    if (*p != '/') continue;
    *p = '\0';
    if (!lxr_io_inject(LXR_IO_MKDIR)) mkdir(copy, 0755);
    *p = '/';
  }
  if (!lxr_io_inject(LXR_IO_MKDIR)) mkdir(copy, 0755);
}

int lxr_read_file(const char *path, char **out_data, size_t *out_len) {
  FILE *file = std::fopen(path, "rb");
  if (file == nullptr) return -1;
  long size = -1;
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    return -1;
  }
  char *data = static_cast<char *>(lxr_malloc(static_cast<size_t>(size) + 1));
  if (data == nullptr) {
    std::fclose(file);
    lxr_error("oom: read %s", path);
    return -1;
  }
  size_t got = std::fread(data, 1, static_cast<size_t>(size), file);
  std::fclose(file);
  data[got] = '\0';
  *out_data = data;
  *out_len = got;
  return 0;
}

bool lxr_file_exists(const char *path) {
  struct stat st;
  return lstat(path, &st) == 0;
}
