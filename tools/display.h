// Text from a store shown on a terminal. Ids, titles, snippets and names
// come from documents that anyone may have written, so the readable output
// never passes on a byte that a terminal would act on: an escape sequence
// could clear the screen or set the window title, and a line break inside an
// id would print what looks like another result line.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// `text` with every character a terminal would act on or not show written
// as an escape, everything else unchanged:
//   - tab, line feed and carriage return as \t, \n and \r;
//   - the other C0 controls and DEL as \xHH;
//   - the C1 controls (U+0080 to U+009F), the line and paragraph separators
//     U+2028 and U+2029, and the invisible marks that reorder text (U+061C,
//     U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069) as \uHHHH;
//   - a byte that is not part of a valid UTF-8 sequence as \xHH.
// A backslash stays as it is: the escapes are for reading, and --json gives
// the exact text.
std::string printable(std::string_view text);

// Appends printable(text) to `out`.
void append_printable(std::string &out, std::string_view text);

}  // namespace cli
