// Case folding of tokens: ASCII capitals, the Latin-1 capitals U+00C0 to
// U+00DE and the basic Cyrillic capitals U+0410 to U+042F, each to its small
// letter. A folded letter keeps its byte length, so folding never moves a
// token's bytes and a token cut at 255 bytes stays cut there.
#include "text/text.h"

void lxr_fold_token(char *token, uint64_t length) {
  unsigned char *t = reinterpret_cast<unsigned char *>(token);
  uint64_t p = 0;
  while (p < length) {
    unsigned char b = t[p];
    if (b >= 'A' && b <= 'Z') {
      t[p] = static_cast<unsigned char>(b + 0x20);
      p += 1;
    } else if (b < 0x80) {
      p += 1;
    } else if (b >= 0xC0 && b <= 0xDF) {
      if (p + 1 == length) {
        p += 1;
        continue;
      }
      // The second byte is taken as a continuation byte without testing it.
      unsigned cp = ((b & 0x1Fu) << 6) | (t[p + 1] & 0x3Fu);
      if ((cp >= 0xC0 && cp <= 0xDE) || (cp >= 0x410 && cp <= 0x42F)) {
        cp += 0x20;
        t[p] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        t[p + 1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      }
      p += 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      p += 3;
    } else if (b >= 0xF0 && b <= 0xF7) {
      p += 4;
    } else {
      p += 1;
    }
  }
}
