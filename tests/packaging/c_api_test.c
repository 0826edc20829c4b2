/* A C11 program that sees only the public header: one round trip through
 * every exported function, checking each result. Used both against the
 * build tree and against an installed tree.
 *
 * Usage: c_api_test [storage-dir]; without an argument it works in a fresh
 * directory under $TMPDIR (or /tmp) and removes it afterwards. */
#define _XOPEN_SOURCE 700

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lexora.h"

static int failures;

/* A failed check is counted and the run goes on, so later checks must cope with a null result. The
   error text is read after the condition, so it belongs to the call just checked. */
#define CHECK(cond)                                                         \
  do {                                                                      \
    if (!(cond)) {                                                          \
      fprintf(stderr, "%s:%d: check failed: %s (last error: %s)\n",         \
              __FILE__, __LINE__, #cond, lexora_last_error());              \
      ++failures;                                                           \
    }                                                                       \
  } while (0)

/* Null counts as not containing the part, so a negated check passes on null and needs a positive
   one beside it. */
static int contains(const char *text, const char *part) {
  return text != NULL && strstr(text, part) != NULL;
}

static int remove_entry(const char *path, const struct stat *st, int flag, struct FTW *ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

/* The directory must hold no index yet, because the list is compared with exactly one entry. */
static void round_trip(const char *dir) {
  const char *text;

  CHECK(lexora_init(NULL) == -1);
  CHECK(strcmp(lexora_last_error(), "storage_dir empty") == 0);
  CHECK(lexora_init(dir) == 0);
  CHECK(strcmp(lexora_last_error(), "") == 0);

  CHECK(lexora_index_create("books", NULL) == 0);
  CHECK(strcmp(lexora_indexes_list_json(), "[{\"name\":\"books\",\"primary_key\":\"id\"}]") == 0);
  CHECK(lexora_documents_add("books",
                             "[{\"id\":\"1\",\"title\":\"The Hobbit\"},"
                             "{\"id\":\"2\",\"title\":\"Dune\"}]") == 2);

  /* "hobit" lacks one letter of "hobbit", so the hit shows that a typo is tolerated, while "Dune"
     must stay out. */
  text = lexora_search("books", "hobit", 10, 0);
  CHECK(contains(text, "\"totalHits\":1"));
  CHECK(contains(text, "The Hobbit"));
  CHECK(!contains(text, "Dune"));

  text = lexora_document_get("books", "2");
  CHECK(text != NULL && strcmp(text, "{\"id\":\"2\",\"title\":\"Dune\"}") == 0);
  CHECK(lexora_document_delete("books", "2") == 0);
  CHECK(lexora_document_get("books", "2") == NULL);
  CHECK(strcmp(lexora_last_error(), "document '2' deleted") == 0);
  /* The trailing comma keeps 1 from also matching 10 or 12. */
  CHECK(contains(lexora_index_stats_json("books"), "\"document_count\":1,"));

  /* The store outlives the library state. */
  lexora_cleanup();
  CHECK(lexora_document_get("books", "1") == NULL);
  CHECK(strcmp(lexora_last_error(), "not initialized") == 0);
  CHECK(lexora_init(dir) == 0);
  text = lexora_document_get("books", "1");
  CHECK(text != NULL && strcmp(text, "{\"id\":\"1\",\"title\":\"The Hobbit\"}") == 0);
  /* Leaves no "books" behind, so a directory given as an argument can be used for another run. */
  CHECK(lexora_index_delete("books") == 0);
  CHECK(strcmp(lexora_index_stats_json("books"), "null") == 0);
  lexora_cleanup();
}

int main(int argc, char **argv) {
  char made[4096];
  const char *dir;
  if (argc > 1) {
    dir = argv[1];
  } else {
    const char *tmp = getenv("TMPDIR");
    /* An empty TMPDIR counts as unset. mkdtemp replaces the X letters in place, so the path needs
       a writable array. */
    snprintf(made, sizeof made, "%s/lexora-c-api-XXXXXX", tmp && *tmp ? tmp : "/tmp");
    if (mkdtemp(made) == NULL) {
      perror("mkdtemp");
      return 2;
    }
    dir = made;
  }
  round_trip(dir);
  /* FTW_DEPTH visits contents before their directory, which remove needs empty, and FTW_PHYS keeps
     the walk from following links. A directory named by the caller is kept. */
  if (argc <= 1) nftw(made, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
