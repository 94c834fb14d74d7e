// Texts shown inside messages as quoted strings.
//
// A value a peer or a caller chose (a cluster name, a handshake kind, an
// option) is written between double quotes with backslash escapes, so that
// the message shows exactly where it begins and ends and what it holds: a
// backslash before each double quote and backslash; \t, \r, \n and \0 for
// tab, carriage return, line feed and NUL; \u{..} around the lower-case
// hexadecimal code point of every other character that would not show:
// control characters, surrogates, line and paragraph separators, spaces other
// than U+0020, invisible format characters and noncharacters. So the text
// a"b<TAB> reads "a\"b\t".
#pragma once

#include <string>
#include <string_view>

namespace quorl {

// `text` holds code points (a Python str may hold lone surrogates, which
// UTF-8 cannot carry); the result is UTF-8.
std::string quoted_text(std::u32string_view text);

// `text` is UTF-8; a byte that starts no valid sequence is shown as \x{..}
// with its value in hexadecimal.
std::string quoted_text(std::string_view text);

}  // namespace quorl
