// The title-field rule: a document's first member keyed exactly "title" or
// exactly "name". Keys are compared by their full byte length, so a key with
// a zero byte after "name" is not the title.
#include <cstring>

#include "text/text.h"

yyjson_val *lxr_title_key(yyjson_val *object) {
  yyjson_obj_iter iter = yyjson_obj_iter_with(object);
  while (yyjson_val *key = yyjson_obj_iter_next(&iter)) {
    size_t len = yyjson_get_len(key);
    const char *k = yyjson_get_str(key);
    if ((len == 5 && std::memcmp(k, "title", 5) == 0) ||
        (len == 4 && std::memcmp(k, "name", 4) == 0))
      return key;
  }
  return nullptr;
}
