// Texts shown inside messages as quoted strings.
//
// A value a peer or a caller chose (a cluster name, a handshake kind) is
// written between double quotes with backslash escapes, so that the message
// shows exactly where it begins and ends and what unprintable characters it
// holds.
#pragma once

#include <string>
#include <string_view>

namespace quorl {

// `text` between double quotes: a backslash before each double quote and
// backslash; \t, \r, \n and \0 for tab, carriage return, line feed and NUL;
// \u{..} with the lower-case hexadecimal code point for the other control
// characters (U+0001 to U+001F, U+007F, U+0080 to U+009F). `text` is UTF-8;
// every other character is kept as it is.
std::string quoted(std::string_view text);

}  // namespace quorl
