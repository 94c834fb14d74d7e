/*
 * Checks the quoted form of UTF-32 text declared in core/quoted_text.h, comparing exact output
 * bytes.
 */
#include "core/quoted_text.h"

#include <gtest/gtest.h>

namespace quorl {
namespace {

TEST(QuotedText, EscapesWhatWouldNotShow) {
  struct Case {
    std::u32string text;
    std::string quoted;
  };
  // The null is built by count because a literal converted from a pointer would end at it. The
  // expected strings spell visible characters as UTF-8 bytes, so é is c3 a9.
  const Case cases[] = {
      {U"most", "\"most\""},
      {U"", "\"\""},
      {U"a\"b\\c", "\"a\\\"b\\\\c\""},
      {U"\t\r\n", "\"\\t\\r\\n\""},
      {std::u32string(1, U'\0') + U"x", "\"\\0x\""},
      {U"\x1b[0m", "\"\\u{1b}[0m\""},
      {U"\x7f\x85", "\"\\u{7f}\\u{85}\""},
      {U"caf\u00e9 \u65e5\U0001F600", "\"caf\xc3\xa9 \xe6\x97\xa5\xf0\x9f\x98\x80\""},
      {U"a\u00a0b\u200bc\u2028", "\"a\\u{a0}b\\u{200b}c\\u{2028}\""},
      {std::u32string(1, char32_t{0xD800}), "\"\\u{d800}\""},
      {U"\uFEFF\uFFFF", "\"\\u{feff}\\u{ffff}\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_text(c.text), c.quoted);
}

}  // namespace
}  // namespace quorl
