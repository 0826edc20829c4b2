// The seam's operating-system table: each entry is the system call that the
// file primitives made before the seam existed, with nothing added, so that
// results, errno values and therefore messages are exactly the system's.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "storage/fs.h"

namespace {

FILE *lxr_posix_create_fresh(const char *path) {
  // A stale temporary file of a process that died mid-write, or anything
  // planted there (a link above all), goes first.
  unlink(path);
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "wb");
  if (file == nullptr) {
    int saved = errno;
    close(fd);
    unlink(path);
    errno = saved;
  }
  return file;
}

int lxr_posix_sync(FILE *file) { return fsync(fileno(file)); }

FILE *lxr_posix_open_read(const char *path) {
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, "rb");
  if (file == nullptr) close(fd);
  return file;
}

int lxr_posix_sync_dir(const char *dir) {
  int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = fsync(fd);
  int saved = errno;
  close(fd);
  errno = saved;
  return rc;
}

int lxr_posix_rename(const char *from, const char *to) { return std::rename(from, to); }
int lxr_posix_remove(const char *path) { return std::remove(path); }
int lxr_posix_rmdir(const char *path) { return rmdir(path); }
int lxr_posix_mkdir(const char *path) { return mkdir(path, 0755); }

lxr_fs_kind lxr_posix_kind(int rc, const struct stat &st) {
  if (rc != 0) return LXR_FS_NONE;
  if (S_ISREG(st.st_mode)) return LXR_FS_FILE;
  if (S_ISDIR(st.st_mode)) return LXR_FS_DIRECTORY;
  if (S_ISLNK(st.st_mode)) return LXR_FS_LINK;
  return LXR_FS_OTHER;
}

lxr_fs_kind lxr_posix_lstat(const char *path) {
  struct stat st;
  int rc = lstat(path, &st);
  return lxr_posix_kind(rc, st);
}

lxr_fs_kind lxr_posix_stat(const char *path) {
  struct stat st;
  int rc = stat(path, &st);
  return lxr_posix_kind(rc, st);
}

char *lxr_posix_realpath(const char *path, char *resolved) { return realpath(path, resolved); }

int lxr_posix_open_dir(const char *dir) { return open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }
int lxr_posix_lock(int fd) { return flock(fd, LOCK_EX | LOCK_NB); }
void lxr_posix_close_dir(int fd) { close(fd); }

}  // namespace

const lxr_fs_ops lxr_fs_posix = {
    lxr_posix_create_fresh, lxr_posix_sync,     lxr_posix_open_read, lxr_posix_sync_dir,
    lxr_posix_rename,       lxr_posix_remove,   lxr_posix_rmdir,     lxr_posix_mkdir,
    lxr_posix_lstat,        lxr_posix_stat,     lxr_posix_realpath,  lxr_posix_open_dir,
    lxr_posix_lock,         lxr_posix_close_dir,
};

const lxr_fs_ops *lxr_fs = &lxr_fs_posix;

void lxr_fs_use(const lxr_fs_ops *ops) { lxr_fs = ops != nullptr ? ops : &lxr_fs_posix; }
