// The tokenizer: byte classes, case folding, the 255-byte cut, the growth of
// its token list and its outcome when memory runs out.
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
  EXPECT_TRUE(lxr_tokenize(text, 7, &list));
  std::vector<std::string> out;
  for (size_t i = 0; i < list.count(); ++i) {
    EXPECT_EQ(std::string(list.text(i)).size(), list.items[i].length);
    EXPECT_EQ(list.items[i].field, 7);
    out.emplace_back(list.text(i), list.items[i].length);
  }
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

TEST(Tokenizer, NullAndEmptyTextsGiveNoTokensAndAllocateNothing) {
  for (const char *text : {static_cast<const char *>(nullptr), "", ",,, ;"}) {
    const int64_t start = lxr_alloc_outstanding();
    lxr_token_list list;
    EXPECT_TRUE(lxr_tokenize(text, 0, &list));
    EXPECT_EQ(list.count(), 0u);
    EXPECT_EQ(lxr_alloc_outstanding(), start) << (text ? text : "null");
  }
}

TEST(Tokenizer, AppendsToAList) {
  lxr_token_list list;
  ASSERT_TRUE(lxr_tokenize("Alpha beta", 0, &list));
  ASSERT_TRUE(lxr_tokenize("GAMMA", LXR_TITLE_FIELD, &list));
  ASSERT_EQ(list.count(), 3u);
  EXPECT_STREQ(list.text(0), "alpha");
  EXPECT_STREQ(list.text(1), "beta");
  EXPECT_STREQ(list.text(2), "gamma");
  EXPECT_EQ(list.items[1].field, 0);
  EXPECT_EQ(list.items[2].field, LXR_TITLE_FIELD);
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

TEST(Tokenizer, AllocationFailuresAreReportedAndKeepAPrefix) {
  // The arena and the records each grow a few times for 200 tokens; every
  // failure is reported, the list keeps a prefix of the tokens, and nothing
  // outlives the list.
  std::string text;
  Strings all;
  for (int i = 0; i < 200; ++i) {
    text += "t" + std::to_string(i) + " ";
    all.push_back("t" + std::to_string(i));
  }
  const int64_t start = lxr_alloc_outstanding();
  int n = 0;
  bool ok = false;
  Strings got;
  int points = ForEachAllocationFailure(
      [&] {
        ++n;
        lxr_token_list list;
        ok = lxr_tokenize(text.c_str(), 0, &list);
        got.clear();
        for (size_t i = 0; i < list.count(); ++i) got.emplace_back(list.text(i));
      },
      [&](bool injected) {
        SCOPED_TRACE("failing allocation " + std::to_string(n));
        EXPECT_EQ(ok, !injected);
        ASSERT_LE(got.size(), all.size());
        EXPECT_EQ(got, Strings(all.begin(), all.begin() + static_cast<long>(got.size())));
        if (!injected) {
          EXPECT_EQ(got, all);
        }
        EXPECT_EQ(lxr_alloc_outstanding(), start);
      });
  EXPECT_GE(points, 4);
}

}  // namespace
