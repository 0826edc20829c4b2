// "lexora search" and "lexora shell": running a search and printing its
// result as a readable list, each hit with its rank, id, title field and a
// highlighted snippet.
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "display.h"
#include "lexora.h"
#include "snippet.h"
#include "text/text.h"

namespace cli {

namespace {

constexpr size_t kSnippetWidth = 160;
constexpr int64_t kDefaultLimit = 10;

struct Style {
  std::string_view open, close;
};

Style style_for_stdout() {
  if (stdout_is_terminal()) return {"\033[1m", "\033[0m"};
  return {"", ""};
}

// The string values of a document in document order, nested ones included,
// leaving out the members named in `skip` at the top level. The walk keeps
// its own stack on the heap: a document may be nested as deep as the JSON
// reader accepts, far deeper than the call stack would allow.
void collect_strings(yyjson_val *root, std::vector<std::string_view> *out,
                     const std::vector<yyjson_val *> &skip) {
  struct Frame {
    bool object;
    yyjson_arr_iter elements;
    yyjson_obj_iter members;
  };
  const auto frame_of = [](yyjson_val *container) {
    Frame f{yyjson_is_obj(container), {}, {}};
    if (f.object)
      f.members = yyjson_obj_iter_with(container);
    else
      f.elements = yyjson_arr_iter_with(container);
    return f;
  };
  if (yyjson_is_str(root)) {
    out->emplace_back(yyjson_get_str(root), yyjson_get_len(root));
    return;
  }
  if (!yyjson_is_arr(root) && !yyjson_is_obj(root)) return;
  std::vector<Frame> stack{frame_of(root)};
  while (!stack.empty()) {
    Frame &top = stack.back();
    yyjson_val *value;
    if (top.object) {
      yyjson_val *key = yyjson_obj_iter_next(&top.members);
      value = key ? yyjson_obj_iter_get_val(key) : nullptr;
      if (value && stack.size() == 1 &&
          std::find(skip.begin(), skip.end(), value) != skip.end())
        continue;
    } else {
      value = yyjson_arr_iter_next(&top.elements);
    }
    if (value == nullptr)
      stack.pop_back();
    else if (yyjson_is_str(value))
      out->emplace_back(yyjson_get_str(value), yyjson_get_len(value));
    else if (yyjson_is_arr(value) || yyjson_is_obj(value))
      stack.push_back(frame_of(value));  // `top` is not used after this
  }
}

// The value of the index's title field, or null.
yyjson_val *title_field(yyjson_val *doc) {
  yyjson_val *key = yyjson_is_obj(doc) ? lxr_title_key(doc) : nullptr;
  return key ? yyjson_obj_iter_get_val(key) : nullptr;
}

std::string value_text(yyjson_val *value) {
  if (value == nullptr) return "";
  if (yyjson_is_str(value))
    return std::string(yyjson_get_str(value), yyjson_get_len(value));
  if (yyjson_is_num(value)) return format_id_number(yyjson_get_num(value));
  size_t len = 0;
  char *text = yyjson_val_write(value, 0, &len);
  std::string out = text ? std::string(text, len) : "";
  std::free(text);
  return out;
}

// The index does not say which query tokens were exact terms. A token that
// some shown hit holds as a word is taken as exact: the library then matched
// it only exactly, and highlighting its prefix or typo neighbours would mark
// words that did not count.
void settle_expansion(std::vector<QueryTerm> *terms, yyjson_val *hits) {
  std::vector<std::string_view> texts;
  size_t i, n;
  yyjson_val *hit;
  yyjson_arr_foreach(hits, i, n, hit) collect_strings(hit, &texts, {});
  for (QueryTerm &t : *terms) {
    for (std::string_view text : texts) {
      for (const Word &w : split_words(text))
        if (w.folded == t.text) t.expand = false;
      if (!t.expand) break;
    }
  }
}

// Prints one library result; false when it is not a result object.
bool print_result(const char *result, const std::string &key, const std::string &query) {
  yyjson_doc *doc = yyjson_read(result, std::strlen(result), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  yyjson_val *hits = yyjson_obj_get(root, "hits");
  if (!yyjson_is_arr(hits)) {
    yyjson_doc_free(doc);
    return false;
  }
  Style style = style_for_stdout();
  long long total =
      static_cast<long long>(yyjson_get_sint(yyjson_obj_get(root, "totalHits")));
  long long offset =
      static_cast<long long>(yyjson_get_sint(yyjson_obj_get(root, "offset")));
  size_t shown = yyjson_arr_size(hits);
  std::printf("%lld %s (%.2f ms)", total, total == 1 ? "hit" : "hits",
              yyjson_get_num(yyjson_obj_get(root, "processingTimeMs")));
  if (shown > 0 && static_cast<long long>(shown) < total)
    std::printf(", showing %lld-%lld", offset + 1,
                offset + static_cast<long long>(shown));
  std::printf("\n");

  std::vector<QueryTerm> terms = query_terms(query);
  settle_expansion(&terms, hits);
  size_t i, n;
  yyjson_val *hit;
  yyjson_arr_foreach(hits, i, n, hit) {
    yyjson_val *id = yyjson_obj_getn(hit, key.data(), key.size());
    yyjson_val *title = title_field(hit);
    std::string id_text = value_text(id), title_text = value_text(title);
    std::string marked_title =
        highlight(title_text, terms, kSnippetWidth, style.open, style.close);
    // An id that is the title too is shown once, highlighted as the title.
    // The id is escaped whole and never cut: it has to stay recognisable.
    if (title != nullptr && title_text == id_text)
      std::printf("%3lld. %s\n", offset + static_cast<long long>(i) + 1,
                  marked_title.c_str());
    else if (title != nullptr)
      std::printf("%3lld. %s  %s\n", offset + static_cast<long long>(i) + 1,
                  printable(id_text).c_str(), marked_title.c_str());
    else
      std::printf("%3lld. %s\n", offset + static_cast<long long>(i) + 1,
                  printable(id_text).c_str());
    // The snippet comes from the text that matched most, the longest on a tie.
    std::vector<std::string_view> texts;
    collect_strings(hit, &texts, {id, title});
    std::string_view best;
    size_t best_matches = 0;
    for (std::string_view text : texts) {
      size_t m = count_matches(text, terms);
      if (m > best_matches || (m == best_matches && text.size() > best.size())) {
        best = text;
        best_matches = m;
      }
    }
    std::string snippet = highlight(best, terms, kSnippetWidth, style.open, style.close);
    if (!snippet.empty()) std::printf("     %s\n", snippet.c_str());
  }
  yyjson_doc_free(doc);
  return true;
}

// One search; the library's failure as a Failure.
void search_once(Store &store, const std::string &index, const std::string &key,
                 const std::string &query, int limit, int offset, bool json) {
  std::string error_before = store.error();
  const char *result = lexora_search(index.c_str(), query.c_str(), limit, offset);
  if (std::strcmp(result, "null") == 0) {
    // A query that is not valid UTF-8 fails without a message of its own.
    std::string error = store.error();
    throw Failure(error == error_before ? "the query is not valid UTF-8" : error);
  }
  if (json) {
    std::printf("%s\n", result);
    return;
  }
  // The result lives in the library's buffer; print_result makes no library
  // call that would overwrite it.
  if (!print_result(result, key, query)) throw Failure("unexpected search result");
}

}  // namespace

int run_search(const Args &args) {
  int limit = static_cast<int>(args.number("--limit", kDefaultLimit, 0, INT32_MAX));
  int offset = static_cast<int>(args.number("--offset", 0, 0, INT32_MAX));
  bool json = args.flag("--json");
  const std::string &index = args.positional[0];
  std::string query;
  for (size_t i = 1; i < args.positional.size(); ++i)
    query += (i > 1 ? " " : "") + args.positional[i];
  Store store(args.dir, Open::kExisting);
  std::string key = json ? std::string() : store.primary_key(index);
  search_once(store, index, key, query, limit, offset, json);
  return 0;
}

int run_shell(const Args &args) {
  int limit = static_cast<int>(args.number("--limit", kDefaultLimit, 0, INT32_MAX));
  Store store(args.dir, Open::kExisting);
  const std::string &index = args.positional[0];
  const std::string key = store.primary_key(index);
  bool interactive = isatty(STDIN_FILENO) == 1;
  if (interactive)
    std::printf("Searching '%s'. Type a query and press Enter; Ctrl-D or :q ends.\n",
                printable(index).c_str());
  std::string line;
  for (;;) {
    if (interactive) {
      std::printf("lexora> ");
      std::fflush(stdout);
    }
    if (!std::getline(std::cin, line)) {
      if (interactive) std::printf("\n");  // end the prompt's line after Ctrl-D
      break;
    }
    size_t a = line.find_first_not_of(" \t\r"), b = line.find_last_not_of(" \t\r");
    if (a == std::string::npos) continue;
    line = line.substr(a, b - a + 1);
    if (line == ":q") break;
    if (!interactive)  // a transcript for piped queries
      std::printf("> %s\n", printable(line).c_str());
    try {
      search_once(store, index, key, line, limit, 0, false);
    } catch (const Failure &e) {
      // One bad query does not end the session.
      std::fprintf(stderr, "lexora shell: %s\n", e.what());
    }
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace cli
