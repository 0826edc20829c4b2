// The library frame: the process-wide state, the last-error text, the shared
// result buffer and the registry of open indexes.
//
// There is one state per process, zero at load and changed only by the
// exported functions, each of which runs to completion on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

constexpr size_t LXR_STORAGE_DIR_SIZE = 8192;
constexpr size_t LXR_ERROR_SIZE = 1024;
constexpr size_t LXR_RESULT_SIZE = 33554432;  // 32 MiB
constexpr size_t LXR_MAX_INDEX_NAME = 255;

// ---- state.cc ----------------------------------------------------------------

extern int32_t s_initialized;                  // 1 between init and cleanup
extern char s_storage_dir[LXR_STORAGE_DIR_SIZE];
extern char s_error[LXR_ERROR_SIZE];
extern char s_result[LXR_RESULT_SIZE];
extern lxr_index **s_indexes;                  // the registry, owned
extern uint32_t s_index_count;
extern uint32_t s_index_cap;

// Formats the last-error text, cut at 1,023 bytes.
void lxr_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
// First registered index whose name equals `name`, or null.
lxr_index *lxr_index_find(const char *name);
// The checks that open every operation on one index, in their order: the
// library is initialised ("not initialized"), the name is given
// ("index_name NULL"), the index is open ("index '%s' not found"). The
// index, or null with the message set.
lxr_index *lxr_index_for_call(const char *index_name);
// Appends to the registry, which takes ownership. False (with "oom: index
// list") when the registry cannot grow; the record then stays the caller's.
bool lxr_index_register(lxr_index *index);
// Copies `len` bytes into s_result, cut at 33,554,431, and returns s_result.
const char *lxr_result_set(const char *text, size_t len);
// Frees every record and the registry.
void lxr_registry_clear();

// ---- catalog.cc --------------------------------------------------------------

// Why `name` cannot be an index name, or null when it can.
const char *lxr_index_name_problem(const char *name);
// Writes {"name":"<name>","primary_key":"<key>, both escaped, the key's
// string left open: the common start of meta.json and of the statistics.
// Returns the length, at most LXR_NAME_KEY_JSON_MAX.
constexpr size_t LXR_NAME_KEY_JSON_MAX = 32 + 6 * (255 + 127);
size_t lxr_name_key_json(const lxr_index *index, char *out);
