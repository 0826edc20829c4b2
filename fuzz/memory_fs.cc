// The tree in memory behind the file seam. Invariants:
//  1. s_tree maps normalised absolute paths ("/", "/a", "/a/b"; no "." or
//     "..", no repeated or trailing "/") to inodes; "/" is always there and
//     the parent of every entry is an entry that is a directory.
//  2. The entries inside a directory "/d" are exactly the keys that start
//     with "/d/", which an ordered map keeps together: that run is the
//     directory's listing, and an empty run is an empty directory.
//  3. An inode is shared by its entry and by every stream or descriptor
//     open on it, so that renaming or removing the entry leaves an open
//     stream on its old bytes, as on a disk.
#include "memory_fs.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include <sys/types.h>

#include "storage/fs.h"

namespace {

struct Inode {
  bool directory;
  std::string data;      // a file's bytes
  int lock_holder = -1;  // the descriptor holding a directory's lock
};
using Node = std::shared_ptr<Inode>;

std::map<std::string, Node> s_tree;
std::map<int, Node> s_descriptors;  // open_dir's descriptors
int s_next_descriptor = 1 << 20;    // far from any real descriptor

void EnsureRoot() {
  if (s_tree.empty()) s_tree.emplace("/", std::make_shared<Inode>(Inode{true, {}}));
}

std::string Parent(const std::string &path) {
  size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

Node Find(const std::string &path) {
  auto it = s_tree.find(path);
  return it == s_tree.end() ? nullptr : it->second;
}

// Where `path` leads, walked as the kernel walks it: every component before
// the last must be an existing directory (so "x/.." needs x), "." stays and
// ".." goes up. 0 with the normalised path in *out (which may name nothing
// yet) and *slash telling whether the path ended in "/", or an errno value.
int Walk(const char *path, std::string *out, bool *slash) {
  EnsureRoot();
  size_t len = std::strlen(path);
  if (len == 0) return ENOENT;
  if (len >= PATH_MAX) return ENAMETOOLONG;
  *slash = path[len - 1] == '/';
  std::string &at = *out;
  at.assign("/");
  for (const char *p = path;;) {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    size_t n = std::strcspn(p, "/");
    auto here = s_tree.find(at);
    if (here == s_tree.end()) return ENOENT;
    if (!here->second->directory) return ENOTDIR;
    if (n > NAME_MAX) return ENAMETOOLONG;
    if (n == 2 && p[0] == '.' && p[1] == '.') {
      size_t up = at.rfind('/');
      at.resize(up == 0 ? 1 : up);
    } else if (!(n == 1 && p[0] == '.')) {
      if (at.size() > 1) at.push_back('/');
      at.append(p, n);
    }
    p += n;
  }
  return 0;
}

// The existing entry at `path`: null with *error set when there is none
// (ENOENT) or the path cannot lead to it, ENOTDIR for "file/".
Node Lookup(const char *path, std::string *where, int *error) {
  bool slash = false;
  *error = Walk(path, where, &slash);
  if (*error != 0) return nullptr;
  Node node = Find(*where);
  if (node == nullptr) {
    *error = ENOENT;
  } else if (slash && !node->directory) {
    *error = ENOTDIR;
    return nullptr;
  }
  return node;
}

bool Empty(const std::string &dir) {
  auto it = s_tree.upper_bound(dir);
  std::string prefix = dir == "/" ? "/" : dir + "/";
  return it == s_tree.end() || it->first.compare(0, prefix.size(), prefix) != 0;
}

int Fail(int error) {
  errno = error;
  return -1;
}

template <class T>
T *FailNull(int error) {
  errno = error;
  return nullptr;
}

// ---- streams ---------------------------------------------------------------

struct Stream {
  Node node;
  off64_t at;
};

ssize_t StreamWrite(void *cookie, const char *data, size_t len) {
  static_cast<Stream *>(cookie)->node->data.append(data, len);
  return static_cast<ssize_t>(len);
}

ssize_t StreamRead(void *cookie, char *out, size_t len) {
  Stream *s = static_cast<Stream *>(cookie);
  const std::string &data = s->node->data;
  size_t at = static_cast<size_t>(s->at);
  size_t n = at >= data.size() ? 0 : std::min(len, data.size() - at);
  std::memcpy(out, data.data() + at, n);
  s->at += static_cast<off64_t>(n);
  return static_cast<ssize_t>(n);
}

int StreamSeek(void *cookie, off64_t *offset, int whence) {
  Stream *s = static_cast<Stream *>(cookie);
  off64_t base = whence == SEEK_SET   ? 0
                 : whence == SEEK_CUR ? s->at
                                      : static_cast<off64_t>(s->node->data.size());
  if (base + *offset < 0) return Fail(EINVAL);
  s->at = *offset = base + *offset;
  return 0;
}

int StreamClose(void *cookie) {
  delete static_cast<Stream *>(cookie);
  return 0;
}

FILE *OpenStream(const Node &node, const char *mode) {
  Stream *stream = new Stream{node, 0};
  FILE *file = fopencookie(stream, mode, {StreamRead, StreamWrite, StreamSeek, StreamClose});
  if (file == nullptr) delete stream;
  return file;
}

// ---- the seam's table --------------------------------------------------------

FILE *MemCreateFresh(const char *path) {
  std::string where;
  bool slash = false;
  int error = Walk(path, &where, &slash);
  if (error != 0) return FailNull<FILE>(error);
  Node old = Find(where);
  if (old != nullptr && !old->directory && !slash) {
    s_tree.erase(where);  // the unlink of a stale file
    old = nullptr;
  }
  if (old != nullptr) return FailNull<FILE>(EEXIST);
  if (slash) return FailNull<FILE>(EISDIR);
  Node node = std::make_shared<Inode>(Inode{false, {}});
  FILE *file = OpenStream(node, "wb");
  if (file != nullptr) s_tree.emplace(where, node);
  return file;
}

int MemSync(FILE *) { return 0; }

FILE *MemOpenRead(const char *path) {
  std::string where;
  int error = 0;
  Node node = Lookup(path, &where, &error);
  if (node == nullptr) return FailNull<FILE>(error);
  // A directory opens on Linux, but cannot be sized as a stream there
  // (tmpfs): the read fails either way.
  if (node->directory) return FailNull<FILE>(EISDIR);
  return OpenStream(node, "rb");
}

int MemSyncDir(const char *dir) {
  std::string where;
  int error = 0;
  Node node = Lookup(dir, &where, &error);
  if (node == nullptr) return Fail(error);
  return node->directory ? 0 : Fail(ENOTDIR);
}

int MemRename(const char *from, const char *to) {
  std::string source, target;
  int error = 0;
  Node node = Lookup(from, &source, &error);
  if (node == nullptr) return Fail(error);
  bool slash = false;
  if ((error = Walk(to, &target, &slash)) != 0) return Fail(error);
  if (target == source) return 0;
  Node parent = Find(Parent(target));
  if (parent == nullptr) return Fail(ENOENT);
  Node existing = Find(target);
  if (!node->directory) {
    if (slash) return Fail(ENOTDIR);
    if (existing != nullptr && existing->directory) return Fail(EISDIR);
    s_tree[target] = node;
    s_tree.erase(source);
    return 0;
  }
  if (existing != nullptr && !existing->directory) return Fail(ENOTDIR);
  if (existing != nullptr && !Empty(target)) return Fail(ENOTEMPTY);
  if (target.compare(0, source.size() + 1, source + "/") == 0) return Fail(EINVAL);
  // The directory moves with everything under it.
  std::map<std::string, Node> moved;
  for (auto it = s_tree.lower_bound(source); it != s_tree.end();) {
    bool inside = it->first == source || it->first.compare(0, source.size() + 1, source + "/") == 0;
    if (!inside) break;
    moved.emplace(target + it->first.substr(source.size()), it->second);
    it = s_tree.erase(it);
  }
  for (auto &entry : moved) s_tree[entry.first] = entry.second;
  return 0;
}

int MemRmdir(const char *path) {
  std::string where;
  int error = 0;
  Node node = Lookup(path, &where, &error);
  if (node == nullptr) return Fail(error);
  if (!node->directory) return Fail(ENOTDIR);
  if (where == "/") return Fail(EBUSY);
  if (!Empty(where)) return Fail(ENOTEMPTY);
  s_tree.erase(where);
  return 0;
}

// remove(3): unlink, and rmdir when unlink met a directory.
int MemRemove(const char *path) {
  std::string where;
  int error = 0;
  Node node = Lookup(path, &where, &error);
  if (node == nullptr) return Fail(error);
  if (node->directory) return MemRmdir(path);
  s_tree.erase(where);
  return 0;
}

int MemMkdir(const char *path) {
  std::string where;
  bool slash = false;
  int error = Walk(path, &where, &slash);
  if (error != 0) return Fail(error);
  if (Find(where) != nullptr) return Fail(EEXIST);
  s_tree.emplace(where, std::make_shared<Inode>(Inode{true, {}}));
  return 0;
}

lxr_fs_kind MemStat(const char *path) {
  std::string where;
  int error = 0;
  Node node = Lookup(path, &where, &error);
  if (node == nullptr) return LXR_FS_NONE;
  return node->directory ? LXR_FS_DIRECTORY : LXR_FS_FILE;
}

char *MemRealpath(const char *path, char *resolved) {
  std::string where;
  int error = 0;
  if (Lookup(path, &where, &error) == nullptr) return FailNull<char>(error);
  std::memcpy(resolved, where.c_str(), where.size() + 1);  // shorter than PATH_MAX
  return resolved;
}

int MemOpenDir(const char *dir) {
  std::string where;
  int error = 0;
  Node node = Lookup(dir, &where, &error);
  if (node == nullptr) return Fail(error);
  if (!node->directory) return Fail(ENOTDIR);
  int fd = s_next_descriptor++;
  s_descriptors.emplace(fd, node);
  return fd;
}

int MemLock(int fd) {
  auto it = s_descriptors.find(fd);
  if (it == s_descriptors.end()) return Fail(EBADF);
  Inode &dir = *it->second;
  if (dir.lock_holder != -1 && dir.lock_holder != fd) return Fail(EWOULDBLOCK);
  dir.lock_holder = fd;
  return 0;
}

void MemCloseDir(int fd) {
  auto it = s_descriptors.find(fd);
  if (it == s_descriptors.end()) return;
  if (it->second->lock_holder == fd) it->second->lock_holder = -1;
  s_descriptors.erase(it);
}

const lxr_fs_ops kMemoryFs = {
    MemCreateFresh, MemSync, MemOpenRead, MemSyncDir, MemRename, MemRemove,  MemRmdir,
    MemMkdir,       MemStat, MemStat,     MemRealpath, MemOpenDir, MemLock, MemCloseDir,
};

}  // namespace

void MemoryFsUse() { lxr_fs_use(&kMemoryFs); }

void MemoryFsUseDisk() { lxr_fs_use(nullptr); }

void MemoryFsClear() {
  s_tree.clear();
  s_descriptors.clear();
  EnsureRoot();
}

void MemoryFsWrite(const std::string &path, const std::string &bytes) {
  EnsureRoot();
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    s_tree.emplace(path.substr(0, slash), std::make_shared<Inode>(Inode{true, {}}));
  }
  s_tree[path] = std::make_shared<Inode>(Inode{false, bytes});
}

bool MemoryFsRead(const std::string &path, std::string *bytes) {
  Node node = Find(path);
  if (node == nullptr || node->directory) return false;
  *bytes = node->data;
  return true;
}

std::vector<std::string> MemoryFsList(const std::string &dir) {
  std::vector<std::string> names;
  std::string prefix = dir == "/" ? "/" : dir + "/";
  for (auto it = s_tree.upper_bound(dir);
       it != s_tree.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->first.find('/', prefix.size()) == std::string::npos)
      names.push_back(it->first.substr(prefix.size()));
  }
  return names;
}

std::map<std::string, std::string> MemoryFsTree(const std::string &root) {
  std::map<std::string, std::string> tree;
  std::string prefix = root == "/" ? "/" : root + "/";
  for (auto it = s_tree.upper_bound(root);
       it != s_tree.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    tree.emplace(it->first.substr(prefix.size()),
                 it->second->directory ? "d" : "f" + it->second->data);
  return tree;
}
