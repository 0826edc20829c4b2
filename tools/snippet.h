// Highlighting for readable search results: which words of a document a
// query token matched, by the index's own rules (exact, prefix, typo), and a
// short snippet of a text around the first matched word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

// One query token. The library expands a token by prefix and edit distance
// only when it is not itself a term of the index; `expand` says whether to
// treat it that way.
struct QueryTerm {
  std::string text;  // folded, as the tokenizer makes it
  bool expand = true;
};

// A word of a text: its bytes [begin, end) and its folded form.
struct Word {
  size_t begin;
  size_t end;
  std::string folded;
};

// The words of `text`, split and folded exactly as the index tokenizes it.
std::vector<Word> split_words(std::string_view text);

// The distinct tokens of a query, in query order, all with expand set.
std::vector<QueryTerm> query_terms(const std::string &query);

// Whether the folded document word matches the term: equal, or (when the
// term expands) the library's prefix and bounded edit distance rules.
bool term_matches(const QueryTerm &term, std::string_view word);

size_t count_matches(std::string_view text, const std::vector<QueryTerm> &terms);

// `text` with runs of white space made single spaces, cut to about `width`
// bytes around its first matched word ("..." marks a cut), every matched
// word wrapped in `open` and `close`, and every other unprintable character
// escaped as printable() does (display.h).
std::string highlight(std::string_view text, const std::vector<QueryTerm> &terms,
                      size_t width, std::string_view open, std::string_view close);

}  // namespace cli
