#include <stdio.h>
#include <lexora.h>

int main(void) {
    if (lexora_init("./books-data") != 0) {
        fprintf(stderr, "init: %s\n", lexora_last_error());
        return 1;
    }
    /* Fails harmlessly with "index 'books' already exists" when run again. */
    lexora_index_create("books", NULL);

    const char *books =
        "[{\"id\":\"1\",\"title\":\"The Hobbit\",\"author\":\"J. R. R. Tolkien\"},"
        " {\"id\":\"2\",\"title\":\"Dune\",\"author\":\"Frank Herbert\"}]";
    if (lexora_documents_add("books", books) < 0) {
        fprintf(stderr, "add: %s\n", lexora_last_error());
        lexora_cleanup();
        return 1;
    }

    /* A typo still finds the book; the text is valid until the next call. */
    const char *result = lexora_search("books", "hobit", 10, 0);
    printf("%s\n", result);

    lexora_cleanup();
    return 0;
}
