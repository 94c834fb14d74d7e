/*
 * Checks that quoted_text renders text inside double quotes with invisible characters made
 * visible, for both UTF-32 input and UTF-8 bytes. Each table pairs an input with its exact output.
 */
#include <gtest/gtest.h>

#include "core/base/quoted.h"

namespace quorl {
namespace {

TEST(Quoted, EscapesWhatWouldNotShow) {
  struct Case {
    std::u32string text;
    std::string quoted;
  };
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

TEST(Quoted, Utf8TextsReadAsTheirCodePoints) {
  // Bytes that do not decode are escaped one by one as \x{..}, which keeps them distinct from code
  // points: the overlong e0 80 80 gives three escapes.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\0x\t", 3), R"("\0x\t")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xc2\xa0\xe2\x80\x8b", R"("\u{a0}\u{200b}")"},
      // bytes that start no valid sequence
      {"\xff\xc3", R"("\x{ff}\x{c3}")"},
      {"\xe0\x80\x80", R"("\x{e0}\x{80}\x{80}")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted_text(text), expected) << text;
}

}  // namespace
}  // namespace quorl
