// The escaping of display.h. A UTF-8 sequence is checked in full (no
// overlong forms, no surrogates, nothing above U+10FFFF) before it is passed
// on, so that a terminal never sees a broken sequence it might resynchronise
// on in its own way.
#include "display.h"

#include <cstdint>
#include <cstdio>

namespace cli {

namespace {

// The length of the valid UTF-8 sequence at text[i] and its code point, or 0.
size_t decode_utf8(std::string_view text, size_t i, uint32_t *cp) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  size_t n;
  uint32_t value, min;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2, value = b & 0x1F, min = 0x80;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, value = b & 0x0F, min = 0x800;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, value = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    value = (value << 6) | (byte(i + k) & 0x3F);
  }
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return n;
}

bool hidden_code_point(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

void append_printable(std::string &out, std::string_view text) {
  char escape[16];  // "\\u" and up to eight hex digits for any code point
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    if (b < 0x80) {
      if (b == '\t')
        out += "\\t";
      else if (b == '\n')
        out += "\\n";
      else if (b == '\r')
        out += "\\r";
      else {
        std::snprintf(escape, sizeof escape, "\\x%02x", b);
        out += escape;
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decode_utf8(text, i, &cp);
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      out += escape;
      ++i;
    } else if (hidden_code_point(cp)) {
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(cp));
      out += escape;
      i += n;
    } else {
      out.append(text, i, n);
      i += n;
    }
  }
}

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_printable(out, text);
  return out;
}

}  // namespace cli
