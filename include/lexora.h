/*
 * lexora: an embedded full-text search engine.
 *
 * Conventions shared by every function below:
 *   - Texts passed in and returned are NUL-terminated UTF-8.
 *   - Failure is reported by the result (-1, the constant texts "null" or "[]",
 *     or a null pointer, as each function states) together with an English
 *     message readable through lexora_last_error(). A successful call never
 *     clears the message, so read it only after a failure.
 *   - Returned texts other than constants live in one shared, library-owned
 *     buffer (32 MiB). Never free or modify them; each stays valid only until
 *     the next call of lexora_indexes_list_json, lexora_index_stats_json,
 *     lexora_document_get or lexora_search. A text is returned whole or not
 *     at all: one that would not fit is a failure with a message.
 *   - Every change (create, delete, add, document delete) is all or nothing:
 *     when its files cannot be written, flushed or renamed, or memory runs
 *     out, it fails and nothing has changed, in memory or on disk. A restart
 *     sees exactly what the calls reported.
 *   - There is one library state per process, holding one storage directory.
 *     The library is not thread-safe: calls must never overlap. lexora_init
 *     locks the storage directory for this process until lexora_cleanup; a
 *     second process cannot open it meanwhile.
 */
#ifndef LEXORA_H
#define LEXORA_H

#if defined(_WIN32)
#define LEXORA_API
#else
#define LEXORA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
#define LEXORA_NOEXCEPT noexcept
extern "C" {
#else
#define LEXORA_NOEXCEPT
#endif

/* Opens the store in storage_dir (created if missing; a symbolic link is
 * resolved once, here) and loads every stored index. Returns 0, or -1 with
 * "storage_dir empty" for a null or empty path, "already initialized" when
 * already open, "storage_dir '...' is not a directory", or "storage directory
 * '...' is in use by another process". Unreadable stored files never make it
 * fail: they are set aside (renamed "<file>.corrupt-N") or, when only some of
 * their entries cannot be opened, copied ("<file>.skipped-N"), and the
 * message stays in lexora_last_error(). */
LEXORA_API int lexora_init(const char *storage_dir) LEXORA_NOEXCEPT;

/* Releases every index and returns to the uninitialised state, leaving the
 * files as the last change wrote them. Safe to call at any time. */
LEXORA_API void lexora_cleanup(void) LEXORA_NOEXCEPT;

/* The last error message; never null, "" when nothing was reported since the
 * last lexora_init or lexora_cleanup. */
LEXORA_API const char *lexora_last_error(void) LEXORA_NOEXCEPT;

/* Creates an index; primary_key null means "id". Returns 0 or -1 (also when
 * its files cannot be written). Files that an index no longer listed left in
 * its directory are set aside as "<file>.orphan-N", and the message says so,
 * though the create succeeds. */
LEXORA_API int lexora_index_create(const char *name, const char *primary_key) LEXORA_NOEXCEPT;

/* Deletes an index with its files. Returns 0 or -1. */
LEXORA_API int lexora_index_delete(const char *name) LEXORA_NOEXCEPT;

/* JSON array of {"name","primary_key"} objects in registry order, in the
 * shared buffer; the constant "[]" on failure. */
LEXORA_API const char *lexora_indexes_list_json(void) LEXORA_NOEXCEPT;

/* JSON statistics object of one index, in the shared buffer; the constant
 * "null" on failure. */
LEXORA_API const char *lexora_index_stats_json(const char *index_name) LEXORA_NOEXCEPT;

/* Adds or replaces documents: documents_json is one object or an array of
 * objects, each holding the index's primary key (a string or a number; a
 * string id may not hold U+0000). A document whose stored text exceeds
 * 33,554,431 bytes is refused. All-or-nothing. Returns the number of
 * documents in the text, or -1. */
LEXORA_API int lexora_documents_add(const char *index_name,
                                    const char *documents_json) LEXORA_NOEXCEPT;

/* The stored JSON text of one document, in the shared buffer; null on
 * failure ("document '...' not found" or "document '...' deleted"). */
LEXORA_API const char *lexora_document_get(const char *index_name,
                                           const char *doc_id) LEXORA_NOEXCEPT;

/* Deletes one document. Returns 0 (also for an already deleted id) or -1. */
LEXORA_API int lexora_document_delete(const char *index_name,
                                      const char *doc_id) LEXORA_NOEXCEPT;

/* Ranked search. limit <= 0 means no limit; a negative offset counts as 0.
 * Returns {"hits","query","processingTimeMs","limit","offset","totalHits"}
 * in the shared buffer, or the constant "null" on failure: "query is not
 * valid UTF-8", "oom: search", or a result too large for the buffer (ask for
 * fewer hits). */
LEXORA_API const char *lexora_search(const char *index_name, const char *query,
                                     int limit, int offset) LEXORA_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* LEXORA_H */
