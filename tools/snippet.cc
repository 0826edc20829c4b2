// Word matching and snippets. The token byte classes, folding and matcher are
// the library's own text rules, so a highlighted word is one the index saw
// and matched.
#include "snippet.h"

#include <algorithm>
#include <cstdint>

#include "display.h"
#include "text/text.h"

namespace cli {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool is_utf8_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::vector<Word> split_words(std::string_view text) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < text.size()) {
    if (!lxr_is_token_byte(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    size_t begin = i;
    while (i < text.size() && lxr_is_token_byte(static_cast<unsigned char>(text[i]))) ++i;
    std::string folded(text.substr(begin, i - begin));
    lxr_fold_token(folded.data(), folded.size());
    if (folded.size() > LXR_MAX_TOKEN) folded.resize(LXR_MAX_TOKEN);
    words.push_back({begin, i, std::move(folded)});
  }
  return words;
}

std::vector<QueryTerm> query_terms(const std::string &query) {
  std::vector<QueryTerm> terms;
  lxr_for_each_token(query.c_str(), [&terms](const char *folded, uint64_t length) {
    std::string token(folded, length);
    bool seen = std::any_of(terms.begin(), terms.end(),
                            [&](const QueryTerm &t) { return t.text == token; });
    if (!seen) terms.push_back({std::move(token), true});
    return true;
  });
  return terms;
}

bool term_matches(const QueryTerm &term, std::string_view word) {
  std::string_view token = term.text;
  if (word == token) return true;
  if (!term.expand) return false;
  return lxr_term_matches(token.data(), token.size(), word.data(), word.size());
}

size_t count_matches(std::string_view text, const std::vector<QueryTerm> &terms) {
  size_t n = 0;
  for (const Word &w : split_words(text))
    for (const QueryTerm &t : terms)
      if (term_matches(t, w.folded)) {
        ++n;
        break;
      }
  return n;
}

std::string highlight(std::string_view text, const std::vector<QueryTerm> &terms,
                      size_t width, std::string_view open, std::string_view close) {
  std::string flat;
  for (char c : text) {
    if (!is_space(c))
      flat += c;
    else if (!flat.empty() && flat.back() != ' ')
      flat += ' ';
  }
  while (!flat.empty() && flat.back() == ' ') flat.pop_back();

  std::vector<Word> words = split_words(flat);
  std::vector<bool> matched(words.size());
  size_t first = SIZE_MAX;
  for (size_t k = 0; k < words.size(); ++k) {
    for (const QueryTerm &t : terms)
      matched[k] = matched[k] || term_matches(t, words[k].folded);
    if (matched[k] && first == SIZE_MAX) first = k;
  }

  size_t begin = 0, end = flat.size();
  if (flat.size() > width) {
    // Some context before the first match, then cut at spaces; a window
    // without a space is cut at a character boundary.
    size_t anchor = first == SIZE_MAX ? 0 : words[first].begin;
    // A match early in the text needs no cut at the front.
    begin = anchor > width * 2 / 3 ? anchor - width / 4 : 0;
    if (begin + width > flat.size()) begin = flat.size() - width;
    if (begin > 0) {
      size_t space = flat.find(' ', begin);
      begin = space != std::string::npos && space < anchor ? space + 1 : begin;
      while (begin < flat.size() && is_utf8_continuation(flat[begin])) ++begin;
    }
    end = std::min(flat.size(), begin + width);
    if (end < flat.size()) {
      size_t space = flat.rfind(' ', end);
      if (space != std::string::npos && space > begin + width / 2)
        end = space;
      else
        while (end > begin && is_utf8_continuation(flat[end])) --end;
    }
  }

  // Only the marks are written as they are: every piece of the text goes
  // through the display escaping, words included, since a word may hold
  // bytes from 0x80 up that a terminal acts on (the C1 controls).
  std::string_view view = flat;
  std::string out = begin > 0 ? "..." : "";
  size_t pos = begin;
  for (size_t k = 0; k < words.size(); ++k) {
    if (!matched[k] || words[k].begin < begin || words[k].end > end) continue;
    append_printable(out, view.substr(pos, words[k].begin - pos));
    out.append(open);
    append_printable(out, view.substr(words[k].begin, words[k].end - words[k].begin));
    out.append(close);
    pos = words[k].end;
  }
  append_printable(out, view.substr(pos, end - pos));
  if (end < flat.size()) out += "...";
  return out;
}

}  // namespace cli
