// The file seam: every operation by which the library touches a file or a
// directory goes through one table of functions. The library's own table is
// the operating system's (fs_posix.cc); a fuzz build points the seam at a
// file system in memory, so that an execution writes no disk and waits for
// no flush. Nothing else switches it.
//
// Invariants of every table:
//  1. Each function is the one system call (or C library call) named beside
//     it, with its results and errno values; the callers' messages are built
//     from them (files.cc), so the same situation gives the same message
//     whatever the table.
//  2. The fault injection of files.cc (lxr_io_fail_at) sits above the seam:
//     an injected failure never reaches the table, so the nth call of an
//     operation is counted the same way on every table.
//  3. Writing and reading go through C streams on both sides: the stream's
//     buffering, short writes and flushes are one code for every table.
#pragma once

#include <cstdio>

// What a path names, without following a final link (lstat) or following it
// (stat).
enum lxr_fs_kind {
  LXR_FS_NONE,       // nothing, or it could not be examined
  LXR_FS_FILE,       // a regular file
  LXR_FS_DIRECTORY,
  LXR_FS_LINK,       // a symbolic link (only from lstat)
  LXR_FS_OTHER,      // a device, socket or pipe
};

struct lxr_fs_ops {
  // unlink(path), then open(path, O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW, 0644)
  // as a "wb" stream: a file created afresh, never through a link. Null with
  // errno when it could not be created (nothing is left at `path` then).
  FILE *(*create_fresh)(const char *path);
  // fsync of the stream's file (after its buffer was flushed).
  int (*sync)(FILE *file);
  // open(path, O_RDONLY|O_NOFOLLOW) as an "rb" stream, or null with errno.
  FILE *(*open_read)(const char *path);
  // open(dir, O_RDONLY|O_DIRECTORY), fsync, close: -1 with errno of the
  // first step that failed.
  int (*sync_dir)(const char *dir);
  int (*rename)(const char *from, const char *to);  // rename(2)
  int (*remove)(const char *path);                  // remove(3): a file or an empty directory
  int (*rmdir)(const char *path);                   // rmdir(2)
  int (*mkdir)(const char *path);                   // mkdir(path, 0755)
  lxr_fs_kind (*lstat)(const char *path);
  lxr_fs_kind (*stat)(const char *path);
  // realpath(3) into `resolved` (PATH_MAX bytes): `resolved`, or null with errno.
  char *(*realpath)(const char *path, char *resolved);
  // open(dir, O_RDONLY|O_DIRECTORY): a descriptor, or -1 with errno.
  int (*open_dir)(const char *dir);
  // flock(fd, LOCK_EX|LOCK_NB) on a descriptor of open_dir: 0, or -1 with
  // errno (EWOULDBLOCK when another descriptor holds the lock).
  int (*lock)(int fd);
  // close(fd) of a descriptor of open_dir, which drops its lock.
  void (*close_dir)(int fd);
};

// The operating system's files.
extern const lxr_fs_ops lxr_fs_posix;
// The table in use; lxr_fs_posix unless a fuzz harness chose another.
extern const lxr_fs_ops *lxr_fs;
// Selects the table (null: lxr_fs_posix).
// REQUIRES: the library not initialised (the store's lock descriptor belongs
// to the table that made it).
void lxr_fs_use(const lxr_fs_ops *ops);

// The calls that code outside files.cc makes directly.
inline int lxr_fs_remove(const char *path) { return lxr_fs->remove(path); }
inline int lxr_fs_rmdir(const char *path) { return lxr_fs->rmdir(path); }
inline lxr_fs_kind lxr_fs_stat(const char *path) { return lxr_fs->stat(path); }
inline char *lxr_fs_realpath(const char *path, char *resolved) {
  return lxr_fs->realpath(path, resolved);
}
