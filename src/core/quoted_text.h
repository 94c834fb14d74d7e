// quoted_text: a text as messages show a value the user gave.
//
// Between double quotes, with a backslash before each double quote and
// backslash, \t \r \n \0 for tab, carriage return, line feed and NUL, and
// \u{...} around the lower-case hexadecimal code point of every other
// character that would not show: control characters, surrogates, line and
// paragraph separators, spaces other than U+0020, invisible format
// characters and noncharacters. So the text  a"b<TAB>  reads "a\"b\t".
#pragma once

#include <string>
#include <string_view>

namespace quorl {

// `text` holds code points (a Python str may hold lone surrogates, so UTF-8
// cannot carry every one of them); the result is UTF-8.
std::string quoted_text(std::u32string_view text);

}  // namespace quorl
