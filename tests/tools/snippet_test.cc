// The tool's highlighting must mark exactly the words the index matched: its
// word splitting is checked against the tokenizer, its matching rule against
// real searches, and the snippet for marks, cuts and character boundaries.
#include "snippet.h"

#include <string>
#include <vector>

#include "engine/engine.h"
#include "lexora.h"
#include "support/test_support.h"

namespace {

using cli::QueryTerm;

TEST(SplitWords, FoldsAndCutsLikeTheTokenizer) {
  const std::vector<std::string> texts = {
      "Hello, World! snake_case e-mail 3.14",
      "\xC3\x89"
      "COLE \xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2 \xC3\x97",  // ÉCOLE ПРИВЕТ ×
      "[a]^b|c`d{e}f\\g",
      "\xC3\x41 tail",  // a lead byte that swallows the next letter
      std::string(300, 'Q') + " short",
  };
  for (const std::string &text : texts) {
    lxr_token_list list;
    ASSERT_TRUE(lxr_tokenize(text.c_str(), 0, &list));
    std::vector<cli::Word> words = cli::split_words(text);
    ASSERT_EQ(words.size(), list.count()) << text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].folded, std::string(list.text(i), list.items[i].length)) << text;
      // The offsets locate the word in the original text.
      EXPECT_EQ(std::min<size_t>(words[i].end - words[i].begin, LXR_MAX_TOKEN),
                words[i].folded.size());
    }
  }
}

// Each case: a query token and a document word. The tool must call it a
// match exactly when the index finds the document.
class TermMatchesLibrary : public LibraryTest {};

TEST_F(TermMatchesLibrary, AgreesWithSearchForPrefixAndTypoCases) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"t", "test"},
      {"te", "test"},
      {"tes", "testing"},
      {"tast", "test"},
      {"tast", "toast"},
      {"tset", "test"},
      {"testin", "testing"},
      {"testin", "tests"},
      {"testin", "test"},
      {"searchng", "searching"},
      {"testings", "testing"},
      {"testings", "tests"},
      {"firfox", "firefox"},
      {"inkscpe", "inkscape"},
      {"editor", "editors"},
      {"abcd", "abcdefgh"},
      {"abcdefgh", "abcdefghijk"},
      {"xy", "x"},
      {"caf\xC3\xA9", "cafe"},  // a two-byte character against one byte: two edits
  };
  ASSERT_EQ(lexora_index_create("w", nullptr), 0);
  for (const auto &[token, word] : cases) {
    std::string doc = "{\"id\":\"1\",\"text\":\"" + word + "\"}";
    ASSERT_EQ(lexora_documents_add("w", doc.c_str()), 1);
    bool found = Search("w", token.c_str()).find("\"totalHits\":1") != std::string::npos;
    EXPECT_EQ(cli::term_matches(QueryTerm{token, true}, word), found)
        << "token " << token << ", word " << word;
  }
}

TEST(TermMatches, ExactTermsDoNotExpand) {
  EXPECT_TRUE(cli::term_matches(QueryTerm{"editor", false}, "editor"));
  EXPECT_FALSE(cli::term_matches(QueryTerm{"editor", false}, "editors"));
  EXPECT_FALSE(cli::term_matches(QueryTerm{"editor", false}, "edito"));
}

TEST(QueryTerms, FoldsAndDropsRepeats) {
  std::vector<QueryTerm> terms = cli::query_terms("Web web, BROWSER");
  ASSERT_EQ(terms.size(), 2u);
  EXPECT_EQ(terms[0].text, "web");
  EXPECT_EQ(terms[1].text, "browser");
}

TEST(Highlight, MarksPrefixAndTypoMatchesAndFlattensSpace) {
  std::vector<QueryTerm> terms = cli::query_terms("firfox pyth");
  EXPECT_EQ(cli::highlight("Mozilla Firefox\n\n  for Python users", terms, 200, "<", ">"),
            "Mozilla <Firefox> for <Python> users");
  EXPECT_EQ(cli::highlight("no match here", terms, 200, "<", ">"), "no match here");
}

TEST(Highlight, CutsLongTextAroundTheFirstMatch) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "filler" + std::to_string(i) + " ";
  text += "needle";
  for (int i = 0; i < 40; ++i) text += " tail" + std::to_string(i);
  std::string out = cli::highlight(text, cli::query_terms("needle"), 80, "[", "]");
  EXPECT_EQ(out.rfind("...", 0), 0u) << out;
  EXPECT_NE(out.find("[needle]"), std::string::npos) << out;
  EXPECT_EQ(out.substr(out.size() - 3), "...") << out;
  EXPECT_LE(out.size(), 80u + 8u) << out;
}

TEST(Highlight, NeverCutsInsideACharacter) {
  // Two-byte characters without spaces: any cut must fall between them.
  std::string text;
  for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
  std::string out = cli::highlight(text, {}, 61, "", "");
  std::string body = out.substr(0, out.size() - 3);
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_EQ(out.substr(out.size() - 3), "...");
}

}  // namespace
