// The document serializer: the exact text of every kind of value, the escape
// table, the growth arithmetic of lxr_outbuf, and what a failed growth leaves
// behind. The stored text is what get returns and every rebuild parses, so
// each byte here is part of the contract.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <random>
#include <string>

#include "documents/documents.h"
#include "frame/alloc.h"
#include "frame/json.h"
#include "frame/memory.h"

namespace {

// Parses `json` (which may hold escaped zero bytes) with the strict reader.
yyjson_doc *Parse(const std::string &json) {
  yyjson_doc *doc = lxr_json_read(json.data(), json.size());
  EXPECT_NE(doc, nullptr) << json;
  return doc;
}

std::string ToJson(const std::string &json) {
  lxr_json_doc doc(Parse(json));
  lxr_text text(lxr_val_to_json(doc.root()));
  EXPECT_TRUE(text);
  return text ? std::string(text.get()) : std::string("<null>");
}

struct TextCase {
  const char *input;
  const char *expected;
};

// Names each case by its input rather than by its bytes.
// Names each case by its input rather than by its bytes; bytes outside
// printable ASCII are shown as hexadecimal.
void PrintTo(const TextCase &c, std::ostream *os) {
  static const char hex[] = "0123456789abcdef";
  for (const char *p = c.input; *p; ++p) {
    unsigned char byte = static_cast<unsigned char>(*p);
    if (byte >= 0x20 && byte < 0x7f) {
      *os << *p;
    } else {
      *os << "\\x" << hex[byte >> 4] << hex[byte & 15];
    }
  }
}

class SerializerText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SerializerText, WritesExactText) {
  EXPECT_EQ(ToJson(GetParam().input), GetParam().expected) << "input: " << GetParam().input;
}

INSTANTIATE_TEST_SUITE_P(
    Numbers, SerializerText,
    ::testing::Values(
        // Reals: "%.17g", integral reals without a point, exponent form below
        // 1e-4 and from 1e17.
        TextCase{"0.1", "0.10000000000000001"}, TextCase{"1.5", "1.5"},
        TextCase{"3.0", "3"}, TextCase{"2.0", "2"}, TextCase{"1e21", "1e+21"},
        TextCase{"0.0000001", "9.9999999999999995e-08"}, TextCase{"-0.0", "-0"},
        TextCase{"-2.5", "-2.5"}, TextCase{"1e16", "10000000000000000"},
        TextCase{"1e17", "1e+17"},
        // Integers go through a double: above 2^53 the low digits are lost.
        TextCase{"0", "0"}, TextCase{"-2", "-2"},
        TextCase{"9007199254740993", "9007199254740992"},
        TextCase{"-9007199254740993", "-9007199254740992"},
        TextCase{"18446744073709551615", "18446744073709551616"},
        TextCase{"9223372036854775808", "9223372036854775808"},
        TextCase{"-9223372036854775808", "-9223372036854775808"}));

INSTANTIATE_TEST_SUITE_P(
    Structure, SerializerText,
    ::testing::Values(
        TextCase{R"({ "a" : [ 1 , -2 , 3.5 , true , null , "x" ] })",
                 R"({"a":[1,-2,3.5,true,null,"x"]})"},
        TextCase{"{}", "{}"}, TextCase{"[]", "[]"}, TextCase{R"("")", R"("")"},
        TextCase{"null", "null"}, TextCase{"true", "true"}, TextCase{"false", "false"},
        TextCase{"[[],{},[{}]]", "[[],{},[{}]]"},
        // Member order and duplicate keys are kept as parsed.
        TextCase{R"({"b":1,"a":2,"a":3})", R"({"b":1,"a":2,"a":3})"},
        TextCase{R"({"a":{"b":{"c":[1,{"d":null}]}}})", R"({"a":{"b":{"c":[1,{"d":null}]}}})"}));

INSTANTIATE_TEST_SUITE_P(
    Escapes, SerializerText,
    ::testing::Values(
        TextCase{R"("\t\n\u0001\"")", R"("\t\n\u0001\"")"},
        TextCase{R"("\\ \b \f \r")", R"("\\ \b \f \r")"},
        // Other control bytes: \u00xx in lower-case hexadecimal.
        TextCase{R"("\u001F\u001B\u000B\u0000")", R"("\u001f\u001b\u000b\u0000")"},
        // The slash (also when escaped in the input), 0x7F and UTF-8 unchanged.
        TextCase{R"("a/b\/c")", R"("a/b/c")"}, TextCase{"\"\x7f\"", "\"\x7f\""},
        TextCase{"\"\\u00e9 \xc3\xa9 \\u20ac\"", "\"\xc3\xa9 \xc3\xa9 \xe2\x82\xac\""},
        // Keys are escaped like values.
        TextCase{R"({"k\n\"":"v\u0002"})", R"({"k\n\"":"v\u0002"})"},
        // A zero byte is kept, as \u0000, in values and keys alike.
        TextCase{R"(["ab\u0000cd","x"])", R"(["ab\u0000cd","x"])"},
        TextCase{R"({"k\u0000ey":"v"})", R"({"k\u0000ey":"v"})"},
        TextCase{R"("\u0000tail")", R"("\u0000tail")"}));

// The escaper judges blocks of 32, 16 and 8 bytes and stores whole blocks;
// byte by byte it must say the same for every length, alignment and mix of
// bytes that need an escape (few or many in a block), and write nothing past
// the escaped form.
TEST(Escaper, BlockScanMatchesTheByteRule) {
  auto one_by_one = [](const std::string &text, bool upper) {
    std::string out;
    const char *hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (unsigned char c : text) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
    }
    return out;
  };
  std::mt19937 rng(7);
  const std::string alphabet = std::string("ab \"\\\x1f\x20\x7f\x80\xff\x00\n", 13);
  for (int round = 0; round < 6000; ++round) {
    std::string text(rng() % 300, 'x');
    const unsigned special_one_in = 1 + rng() % 40;
    for (char &c : text) {
      // Other bytes are any byte that needs no escape.
      const unsigned char plain = static_cast<unsigned char>(0x20 + rng() % 224);
      c = rng() % special_one_in == 0 ? alphabet[rng() % alphabet.size()]
          : plain == '"' || plain == '\\' ? 'q'
                                           : static_cast<char>(plain);
    }
    const size_t offset = rng() % 8;  // any alignment of the start
    std::string padded = std::string(offset, 'p') + text;
    for (bool upper : {false, true}) {
      // Both widths of block, the wide one where the processor has it.
      for (bool wide : {true, false}) {
        s_escape_avx2 = wide;
        // Exactly the room of the escaped form: a write past it is a heap
        // overflow to the sanitizer.
        const uint64_t room = lxr_json_escaped_length(text.data(), text.size());
        std::unique_ptr<char[]> out(new char[room ? room : 1]);
        uint64_t n = lxr_json_escape_into(out.get(), padded.data() + offset, text.size(), upper);
        s_escape_avx2 = true;
        ASSERT_EQ(n, room) << round;
        ASSERT_EQ(std::string(out.get(), n), one_by_one(text, upper)) << round;
      }
    }
  }
}

TEST(Serializer, NullValueGivesEmptyText) {
  int64_t before = lxr_alloc_outstanding();
  lxr_text text(lxr_val_to_json(nullptr));
  ASSERT_TRUE(text);
  EXPECT_STREQ(text.get(), "");
  EXPECT_EQ(lxr_alloc_outstanding(), before + 1);
  lxr_outbuf out;
  lxr_json_emit(nullptr, &out);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.capacity, 0u);
}

struct GrowthCase {
  std::string input;
  uint64_t length;
  uint64_t capacity;
};

// Each piece reserves room beyond length; growth is 256, then doubling, or
// exactly length + reserve when doubling is not enough.
TEST(Serializer, GrowthFollowsReserves) {
  const std::string a200(200, 'a');
  const GrowthCase cases[] = {
      {"null", 4, 256},                                  // reserve 6
      {"\"" + std::string(300, 'p') + "\"", 302, 304},   // reserve 4 + 300
      {"\"" + std::string(252, 'p') + "\"", 254, 256},   // 4 + 252 fits exactly
      {"\"" + std::string(253, 'p') + "\"", 255, 257},
      // 60 line feeds: reserve 4 + 6 * 60 = 364 though 122 bytes are written.
      {"\"" + [] { std::string s; for (int i = 0; i < 60; ++i) s += "\\n"; return s; }() + "\"",
       122, 364},
      // "[" takes 256; the second string needs 204 + 204 > 256: doubled to 512.
      {"[\"" + a200 + "\",\"" + a200 + "\"]", 407, 512},
      // Doubling 256 is not enough for 1 + 604: exactly 605; then "]" needs
      // 606 and doubles that.
      {"[\"" + std::string(600, 'x') + "\"]", 604, 1210},
  };
  for (const GrowthCase &c : cases) {
    lxr_json_doc doc(Parse(c.input));
    lxr_outbuf out;
    lxr_json_emit(doc.root(), &out);
    EXPECT_EQ(out.length, c.length) << c.input.substr(0, 40);
    EXPECT_EQ(out.capacity, c.capacity) << c.input.substr(0, 40);
    EXPECT_FALSE(out.failed);
    lxr_outbuf_free(&out);
  }
}

// The failed reallocation is the growth for the second string; the element
// is left out, the rest of the array is still written, the capacity stays
// that of the real allocation, and the text is refused as a document.
TEST(Serializer, FailedGrowthLeavesStringElementOut) {
  const std::string a100(100, 'a');
  const std::string json = "[\"" + a100 + "\",\"" + std::string(300, 'b') + "\",\"c\"]";
  lxr_json_doc doc(Parse(json));

  // Without failures the last allocation is that growth: nothing after the
  // second string needs room beyond 512 bytes.
  lxr_alloc_fail_at(0);
  uint64_t calls_before = lxr_alloc_calls();
  {
    lxr_outbuf out;
    lxr_json_emit(doc.root(), &out);
    EXPECT_EQ(out.capacity, 512u);
    lxr_outbuf_free(&out);
  }
  uint64_t last = lxr_alloc_calls() - calls_before;

  int64_t before = lxr_alloc_outstanding();
  lxr_alloc_fail_at(last);
  lxr_outbuf out;
  lxr_json_emit(doc.root(), &out);
  EXPECT_EQ(lxr_alloc_failures(), 1u);
  lxr_alloc_fail_at(0);
  EXPECT_TRUE(out.failed);
  EXPECT_EQ(out.capacity, 256u);
  EXPECT_EQ(std::string(out.data, out.length), "[\"" + a100 + "\",,\"c\"]");
  lxr_outbuf_free(&out);
  EXPECT_EQ(lxr_alloc_outstanding(), before);

  lxr_alloc_fail_at(last);
  char *text = lxr_val_to_json(doc.root());
  lxr_alloc_fail_at(0);
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(lxr_alloc_outstanding(), before);
}

// Whatever allocation fails, lxr_val_to_json hands out either nothing or the
// whole text, and releases everything else.
TEST(Serializer, AnyAllocationFailureGivesNullWithoutLeak) {
  std::string json = R"({"k":[)";
  for (int i = 0; i < 80; ++i) json += "\"" + std::string(static_cast<size_t>(i * 7), 'q') + "\",";
  json += R"({"deep":[[[[[["x"]]]]]]}],"n":0.1})";
  lxr_json_doc doc(Parse(json));
  lxr_text full(lxr_val_to_json(doc.root()));
  ASSERT_TRUE(full);
  int64_t before = lxr_alloc_outstanding();
  int failures = 0;
  for (uint64_t n = 1;; ++n) {
    lxr_alloc_fail_at(n);
    char *text = lxr_val_to_json(doc.root());
    bool injected = lxr_alloc_failures() > 0;
    lxr_alloc_fail_at(0);
    if (!injected) {
      ASSERT_NE(text, nullptr);
      EXPECT_STREQ(text, full.get());
      lxr_free(text);
      break;
    }
    EXPECT_EQ(text, nullptr) << "failure at allocation " << n;
    lxr_free(text);
    EXPECT_EQ(lxr_alloc_outstanding(), before) << "failure at allocation " << n;
    ++failures;
  }
  EXPECT_GT(failures, 3);
}

}  // namespace
