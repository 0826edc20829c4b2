// The interface room: the eleven exported lexora_ functions (library.cc,
// catalog.cc, documents_api.cc, search_api.cc) over the process-wide state
// they share (registry.cc): the initialised flag, the storage directory, the registry of
// open indexes, the shared result buffer and the engine in use.
//
// There is one state per process, zero at load and changed only by the
// exported functions, each of which runs to completion on the caller's thread.
// Every exported function does its checks in its documented order before it
// calls into the rooms below; nothing below calls back up.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/engine.h"

constexpr size_t LXR_STORAGE_DIR_SIZE = 8192;
constexpr size_t LXR_RESULT_SIZE = 33554432;  // 32 MiB
// The longest text a function may return: the buffer less its NUL. A longer
// one is refused, never cut.
constexpr size_t LXR_RESULT_MAX = LXR_RESULT_SIZE - 1;

// ---- registry.cc -----------------------------------------------------------------

extern int32_t s_initialized;                  // 1 between init and cleanup
extern char s_storage_dir[LXR_STORAGE_DIR_SIZE];
extern char s_result[LXR_RESULT_SIZE];
extern lxr_index **s_indexes;                  // the registry, owned
extern uint32_t s_index_count;
extern uint32_t s_index_cap;
extern int s_lock_fd;                          // holds the store's lock, or -1
// The engine every call uses: the fast one, unless a test selects the
// reference to compare the two.
extern lxr_engine s_engine;

// First registered index whose name equals `name`, or null.
lxr_index *lxr_index_find(const char *name);
// The checks that open every operation on one index, in their order: the
// library is initialised ("not initialized"), the name is given
// ("index_name NULL"), the index is open ("index '%s' not found"). The
// index, or null with the message set.
lxr_index *lxr_index_for_call(const char *index_name);
// Makes room for one more index, so that the next lxr_index_register cannot
// fail. False with "oom: index list".
bool lxr_registry_reserve();
// Appends to the registry, which takes ownership. False (with "oom: index
// list") when the registry cannot grow; the record then stays the caller's.
bool lxr_index_register(lxr_index *index);
// Copies `len` bytes into s_result and returns s_result; null, with a
// message naming `what` and the size, when they do not fit.
const char *lxr_result_set(const char *text, size_t len, const char *what);
// Frees every record and the registry.
void lxr_registry_clear();
