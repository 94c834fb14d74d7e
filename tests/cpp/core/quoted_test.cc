#include <gtest/gtest.h>

#include "core/quoted.h"

namespace quorl {
namespace {

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\t\r\n", R"("\t\r\n")"},
      {std::string_view("\0x", 2), R"("\0x")"},
      {"\x01\x1b\x1f\x7f", R"("\u{1}\u{1b}\u{1f}\u{7f}")"},
      {"\xc2\x80\xc2\x9f", R"("\u{80}\u{9f}")"},
      {"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac", "\"caf\xc3\xa9 \xc2\xa0\xe2\x82\xac\""},
      {"'single'", R"("'single'")"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(quoted(text), expected) << text;
}

}  // namespace
}  // namespace quorl
