// The display escaping of the tool's readable output: every byte a terminal
// acts on is written as an escape, everything else passes unchanged, and
// highlighting escapes what it shows without touching its own marks.
#include "display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snippet.h"

namespace {

TEST(Printable, EscapesWhatATerminalActsOn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text, 100% ok ~", "plain text, 100% ok ~"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\slash"},                            // left as it is
      {"\xC2\x9B" "31m", "\\u009b31m"},                          // C1 CSI
      {"\xC2\x85", "\\u0085"},                                   // next line
      {"\xE2\x80\xAE" "txt", "\\u202etxt"},                      // right-to-left override
      {"\xE2\x81\xA6" "x" "\xE2\x81\xA9", "\\u2066x\\u2069"},    // isolates
      {"\xE2\x80\xA8", "\\u2028"},                               // line separator
      {"\xD8\x9C", "\\u061c"},                                   // Arabic letter mark
      {"caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE6\x9D\xB1 \xF0\x9F\x98\x80"},
      {"\xC2\xA0" "nbsp \xE2\x80\x94 dash", "\xC2\xA0" "nbsp \xE2\x80\x94 dash"},
      {"bad \xFF\xC3", "bad \\xff\\xc3"},                        // invalid and cut sequences
      {"\xC0\x80", "\\xc0\\x80"},                                // overlong NUL
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},                       // a surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},              // above U+10FFFF
  };
  for (const auto &[text, shown] : cases) {
    EXPECT_EQ(cli::printable(text), shown) << shown;
    // What it writes needs no second escaping.
    EXPECT_EQ(cli::printable(cli::printable(text)), shown) << shown;
  }
}

TEST(Printable, HighlightEscapesTextButNotItsMarks) {
  std::vector<cli::QueryTerm> terms = cli::query_terms("evil");
  // The C1 control is made of token bytes, so it makes another word.
  EXPECT_EQ(cli::highlight("an \x1b[31m evil\x07 word \xC2\x9B" "evil", terms, 200,
                           "\x1b[1m", "\x1b[0m"),
            "an \\x1b[31m \x1b[1mevil\x1b[0m\\x07 word \\u009bevil");
  // Line breaks become spaces first, as for any white space.
  EXPECT_EQ(cli::highlight("a\nb\r\nc", {}, 200, "", ""), "a b c");
}

}  // namespace
