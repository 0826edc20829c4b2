// The tokenizer: byte classes, case folding, the 255-byte cut, the growth of
// its arrays and its outcomes when memory runs out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "frame/alloc.h"
#include "support/test_support.h"

namespace {

// Tokenizes, checks the list's own consistency and releases it.
std::vector<std::string> Tokens(const char *text) {
  lxr_token_list list;
  uint64_t count = lxr_tokenize(text, &list);
  EXPECT_EQ(count, list.count);
  std::vector<std::string> out;
  for (uint64_t i = 0; i < list.count; ++i) {
    EXPECT_EQ(std::string(list.tokens[i]).size(), list.lengths[i]);
    out.emplace_back(list.tokens[i], list.lengths[i]);
  }
  lxr_token_list_free(&list);
  return out;
}

using Strings = std::vector<std::string>;

TEST(Tokenizer, SplitsAndFolds) {
  struct Case {
    const char *text;
    Strings tokens;
  };
  const std::vector<Case> cases = {
      {"Hello, World!", {"hello", "world"}},
      {"snake_case", {"snake_case"}},
      {"e-mail", {"e", "mail"}},
      {"3.14", {"3", "14"}},
      {"[a]^b|c", {"a", "b", "c"}},
      {"a\\b`c{d}e~f\x7fg@h:i", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
      {"a a", {"a", "a"}},
      {"", {}},
      {" \t\n!/:@[^`{~\x7f", {}},
      {"MiXeD09_Z", {"mixed09_z"}},
      // Latin-1: U+00C0..U+00DE fold by 0x20, U+00D7 included; U+00DF does not.
      {"\xc3\x89" "COLE", {"\xc3\xa9" "cole"}},                       // ÉCOLE
      {"\xc3\x86\xc3\x98\xc3\x85", {"\xc3\xa6\xc3\xb8\xc3\xa5"}},     // ÆØÅ
      {"\xc3\x80\xc3\x9e", {"\xc3\xa0\xc3\xbe"}},                     // ÀÞ, the bounds
      {"\xc3\x97", {"\xc3\xb7"}},                                     // × becomes ÷
      {"\xc3\x9f", {"\xc3\x9f"}},                                     // ß
      {"\xc2\xbf", {"\xc2\xbf"}},                                     // ¿, below the range
      {"\xc5\xb8", {"\xc5\xb8"}},                                     // Ÿ
      // Cyrillic: U+0410..U+042F fold; U+0400..U+040F do not.
      {"\xd0\x9f\xd0\xa0\xd0\x98\xd0\x92\xd0\x95\xd0\xa2",
       {"\xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"}},       // ПРИВЕТ
      {"\xd0\x90\xd0\xaf", {"\xd0\xb0\xd1\x8f"}},                     // АЯ, the bounds
      {"\xd0\x81\xd0\xb6", {"\xd0\x81\xd0\xb6"}},                     // Ёж
      {"\xd0\x8f", {"\xd0\x8f"}},                                     // Џ
      {"\xce\x91", {"\xce\x91"}},                                     // Greek Α
      {"\xe6\x9d\xb1\xe4\xba\xac", {"\xe6\x9d\xb1\xe4\xba\xac"}},     // 東京
      {"don\xe2\x80\x99t", {"don\xe2\x80\x99t"}},                     // U+2019 joins
      {"a\xc2\xa0" "b", {"a\xc2\xa0" "b"}},                           // no-break space joins
      // Malformed sequences: the lead byte decides, the rest is not tested.
      {"\xc3\x41", {"\xc3\xa1"}},
      {"\xe2\x41\x42", {"\xe2\x41\x42"}},
      {"\xe2\x41", {"\xe2\x41"}},
      {"\xf0\x41\x42\x43\x44", {"\xf0\x41\x42\x43" "d"}},
      {"\xf8\x41", {"\xf8" "a"}},
      {"\x80\x41", {"\x80" "a"}},
      {"a\xc3", {"a\xc3"}},
      {"A\xc3 B", {"a\xc3", "b"}},
  };
  for (const Case &c : cases) EXPECT_EQ(Tokens(c.text), c.tokens) << c.text;
}

TEST(Tokenizer, ByteClasses) {
  for (int b = 1; b < 256; ++b) {
    bool token_byte = (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || b == '_' ||
                      (b >= 'a' && b <= 'z') || b >= 0x80;
    const char text[] = {'x', static_cast<char>(b), 'y', '\0'};
    Strings tokens = Tokens(text);
    if (token_byte) {
      ASSERT_EQ(tokens.size(), 1u) << "byte " << b;
      EXPECT_EQ(tokens[0].size(), 3u) << "byte " << b;
    } else {
      EXPECT_EQ(tokens, (Strings{"x", "y"})) << "byte " << b;
    }
  }
}

TEST(Tokenizer, NullAndEmptyTexts) {
  lxr_token_list list;
  EXPECT_EQ(lxr_tokenize(nullptr, &list), 0u);
  EXPECT_EQ(list.tokens, nullptr);
  EXPECT_EQ(list.lengths, nullptr);
  for (const char *text : {"", ",,, ;"}) {
    EXPECT_EQ(lxr_tokenize(text, &list), 0u) << text;
    // The arrays are present and the caller releases them.
    EXPECT_NE(list.tokens, nullptr) << text;
    EXPECT_NE(list.lengths, nullptr) << text;
    lxr_token_list_free(&list);
  }
}

TEST(Tokenizer, CutsTokensAt255Bytes) {
  const std::string er = "\xd0\xa0";          // Р, U+0420: folds to D1 80
  const std::string ya = "\xd0\xaf";          // Я, U+042F: folds to D1 8F
  struct Case {
    std::string text;
    Strings tokens;
  };
  const std::vector<Case> cases = {
      {std::string(255, 'Q'), {std::string(255, 'q')}},
      {std::string(256, 'Q'), {std::string(255, 'q')}},
      {std::string(300, 'Q') + " Tail", {std::string(255, 'q'), "tail"}},
      // The fold happens before the cut: byte 254 is the folded lead byte.
      {std::string(254, 'a') + er, {std::string(254, 'a') + "\xd1"}},
      {std::string(254, 'a') + er + "ZZZ", {std::string(254, 'a') + "\xd1"}},
      {std::string(253, 'a') + ya, {std::string(253, 'a') + "\xd1\x8f"}},
      {std::string(253, 'A') + ya + "B", {std::string(253, 'a') + "\xd1\x8f"}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Tokens(c.text.c_str()), c.tokens) << c.text.size();
  }
}

TEST(Tokenizer, ArraysGrowBeyondSixteen) {
  std::string text;
  Strings expected;
  for (int i = 0; i < 100; ++i) {
    text += "W" + std::to_string(i) + " ";
    expected.push_back("w" + std::to_string(i));
  }
  EXPECT_EQ(Tokens(text.c_str()), expected);
}

TEST(Tokenizer, AllocationFailuresGiveTheDocumentedOutcomes) {
  // Allocations in order: the two arrays (1, 2); then a copy per token, the
  // 17th token's copy (19) before the two growths (20, 21).
  std::string text;
  Strings all;
  for (int i = 0; i < 20; ++i) {
    text += "t" + std::to_string(i) + " ";
    all.push_back("t" + std::to_string(i));
  }
  const int64_t start = lxr_alloc_outstanding();
  int n = 0;
  lxr_token_list list;
  uint64_t result = 0;
  int points = ForEachAllocationFailure(
      [&] {
        ++n;
        list = lxr_token_list();
        result = lxr_tokenize(text.c_str(), &list);
      },
      [&](bool injected) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        EXPECT_EQ(result, list.count);
        bool arrays_gone = n <= 2 || n == 20 || n == 21;
        size_t kept = !injected ? 20 : n <= 18 ? n - 3 : n == 19 ? 16 : n - 5;
        if (injected && arrays_gone) {
          EXPECT_EQ(list.tokens, nullptr);
          EXPECT_EQ(list.lengths, nullptr);
          EXPECT_EQ(list.count, 0u);
        } else {
          EXPECT_NE(list.tokens, nullptr);
          EXPECT_NE(list.lengths, nullptr);
          ASSERT_EQ(list.count, kept);
          for (size_t i = 0; i < kept; ++i) EXPECT_EQ(std::string(list.tokens[i]), all[i]);
        }
        lxr_token_list_free(&list);
        EXPECT_EQ(lxr_alloc_outstanding(), start);
      });
  EXPECT_EQ(points, 24);
}

}  // namespace
