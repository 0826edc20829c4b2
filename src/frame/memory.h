// Growable arrays and RAII owners over the library allocator. std::vector and
// std::string throw or abort when memory runs out, so the library's own paths
// use these instead: every growth reports failure and changes the capacity
// only after a successful reallocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <yyjson.h>

#include "frame/alloc.h"

// A growable array of trivially copyable elements.
// Invariant: count <= capacity; data is null exactly when capacity is 0.
template <typename T>
struct lxr_array {
  static_assert(std::is_trivially_copyable_v<T>);

  T *data = nullptr;
  size_t count = 0;
  size_t capacity = 0;

  lxr_array() = default;
  lxr_array(const lxr_array &) = delete;
  lxr_array &operator=(const lxr_array &) = delete;
  ~lxr_array() { lxr_free(data); }

  // Makes room for at least `wanted` elements in all.
  [[nodiscard]] bool reserve(size_t wanted) {
    if (wanted <= capacity) return true;
    if (wanted > SIZE_MAX / sizeof(T)) return false;
    T *grown = static_cast<T *>(lxr_realloc(data, wanted * sizeof(T)));
    if (grown == nullptr) return false;
    data = grown;
    capacity = wanted;
    return true;
  }

  // Appends, doubling from `first_capacity` when full.
  [[nodiscard]] bool push(const T &value, size_t first_capacity = 16) {
    if (count == capacity) {
      size_t wanted = capacity == 0 ? first_capacity : capacity * 2;
      if (wanted < capacity || !reserve(wanted)) return false;
    }
    data[count++] = value;
    return true;
  }

  // Appends `n` elements, doubling from `first_capacity` until they fit.
  [[nodiscard]] bool append(const T *values, size_t n, size_t first_capacity = 16) {
    if (n > SIZE_MAX - count) return false;
    if (count + n > capacity) {
      size_t wanted = capacity == 0 ? first_capacity : capacity;
      while (wanted < count + n) {
        if (wanted > SIZE_MAX / 2) return false;
        wanted *= 2;
      }
      if (!reserve(wanted)) return false;
    }
    if (n) std::memcpy(data + count, values, n * sizeof(T));
    count += n;
    return true;
  }

  // Hands the buffer to the caller, leaving the array empty.
  T *release() {
    T *out = data;
    data = nullptr;
    count = capacity = 0;
    return out;
  }

  T &operator[](size_t i) { return data[i]; }
  const T &operator[](size_t i) const { return data[i]; }
};

// Owns a block from lxr_malloc.
template <typename T>
class lxr_owned {
 public:
  explicit lxr_owned(T *ptr = nullptr) : ptr_(ptr) {}
  lxr_owned(const lxr_owned &) = delete;
  lxr_owned &operator=(const lxr_owned &) = delete;
  lxr_owned(lxr_owned &&other) noexcept : ptr_(other.release()) {}
  ~lxr_owned() { lxr_free(ptr_); }

  T *get() const { return ptr_; }
  T *release() { return std::exchange(ptr_, nullptr); }
  void reset(T *ptr = nullptr) { lxr_free(std::exchange(ptr_, ptr)); }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  T *ptr_;
};

using lxr_text = lxr_owned<char>;

// Owns a parsed, read-only JSON document.
class lxr_json_doc {
 public:
  explicit lxr_json_doc(yyjson_doc *doc = nullptr) : doc_(doc) {}
  lxr_json_doc(const lxr_json_doc &) = delete;
  lxr_json_doc &operator=(const lxr_json_doc &) = delete;
  ~lxr_json_doc() { yyjson_doc_free(doc_); }
  yyjson_doc *get() const { return doc_; }
  yyjson_val *root() const { return yyjson_doc_get_root(doc_); }
  void reset() { yyjson_doc_free(std::exchange(doc_, nullptr)); }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  yyjson_doc *doc_;
};

// Owns a mutable JSON document.
class lxr_json_mut_doc {
 public:
  explicit lxr_json_mut_doc(yyjson_mut_doc *doc = nullptr) : doc_(doc) {}
  lxr_json_mut_doc(const lxr_json_mut_doc &) = delete;
  lxr_json_mut_doc &operator=(const lxr_json_mut_doc &) = delete;
  ~lxr_json_mut_doc() { yyjson_mut_doc_free(doc_); }
  yyjson_mut_doc *get() const { return doc_; }
  explicit operator bool() const { return doc_ != nullptr; }

 private:
  yyjson_mut_doc *doc_;
};
