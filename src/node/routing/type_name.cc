/*
 * Checks a type name's shape byte by byte, after a length cap and a split at the first colon.
 */
#include "node/routing/type_name.h"

namespace quorl {
namespace {

// The longest name the node passes on.
constexpr size_t kLongestName = 1024;

bool is_word_start(unsigned char c) {
  return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c >= 0x80;
}

bool is_dotted_words(std::string_view text) {
  bool at_start = true;
  for (const unsigned char c : text) {
    if (c == '.') {
      if (at_start) return false;
      at_start = true;
    } else if (at_start) {
      if (!is_word_start(c)) return false;
      at_start = false;
    } else if (!is_word_start(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  // Still at a word start here means the text was empty or ended in a dot, as "a." does; "a..b"
  // already failed in the loop.
  return !at_start;
}

}  // namespace

bool is_type_name(std::string_view name) {
  if (name.size() > kLongestName) return false;
  const size_t colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  // A second colon falls into the right part and fails there.
  return is_dotted_words(name.substr(0, colon)) && is_dotted_words(name.substr(colon + 1));
}

}  // namespace quorl
