// A file system in memory behind the library's file seam (storage/fs.h), for
// the fuzz targets: an execution then touches no disk and waits for no
// flush, and clearing the tree between inputs is a few frees.
//
// It answers as Linux does for everything the library can ask of it:
// creation afresh (O_EXCL), rename over a file in one step (an open stream
// keeps its inode, as on a disk), remove and rmdir (ENOTEMPTY), mkdir
// (EEXIST, ENOENT, ENOTDIR), paths with "." and "..", names over 255 bytes,
// and the store's lock (a second descriptor of the directory is refused
// with EWOULDBLOCK). It holds directories and regular files only: no input
// of a fuzz target can make a link. The fault injection of the file
// primitives sits above the seam and works on it unchanged.
//
// Its storage is the C++ heap, never the library's allocator, so that the
// library's count of live blocks sees only the library.
#pragma once

#include <map>
#include <string>
#include <vector>

// Points the library's seam at the tree in memory (once, before lexora_init).
void MemoryFsUse();
// Points the seam back at the operating system's files.
void MemoryFsUseDisk();
// An empty tree: only the root directory "/". Relative paths start at "/".
// REQUIRES: no stream or lock descriptor of the tree open (the library not
// initialised).
void MemoryFsClear();
// Plants a file with `bytes` at the absolute, normalised `path`, making
// missing parent directories, as a harness sets up a stored tree.
// REQUIRES: no file where one of the parents goes.
void MemoryFsWrite(const std::string &path, const std::string &bytes);
// The bytes of the regular file at `path`; false when there is none.
bool MemoryFsRead(const std::string &path, std::string *bytes);
// Names directly inside the directory `dir`, sorted.
std::vector<std::string> MemoryFsList(const std::string &dir);
// Everything under the directory `root` by relative path: a directory as
// "d", a file as "f" followed by its bytes.
std::map<std::string, std::string> MemoryFsTree(const std::string &root);
