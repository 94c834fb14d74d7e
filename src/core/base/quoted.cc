#include "core/base/quoted.h"

#include <fmt/format.h>

namespace quorl {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Characters that print nothing, or nothing one could tell apart from a
// space, besides the control characters.
constexpr Range kHidden[] = {
    {0x00A0, 0x00A0}, {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x1680, 0x1680},
    {0x180E, 0x180E}, {0x2000, 0x200F}, {0x2028, 0x202F}, {0x205F, 0x2064},
    {0x2066, 0x206F}, {0x3000, 0x3000}, {0xD800, 0xDFFF}, {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
};

bool shows(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0x10FFFF) return false;
  // The mask ignores the plane number and the lowest bit, so one test covers the last two code
  // points of every plane.
  if ((c & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  for (const Range& range : kHidden) {
    if (c >= range.first && c <= range.last) return false;
  }
  return true;
}

// Checks nothing: the caller passes only characters that show, so no surrogate or value above
// U+10FFFF arrives. U+00E9 gives the bytes C3 A9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void append_quoted(std::string& out, char32_t c) {
  switch (c) {
    case U'"': out += "\\\""; break;
    case U'\\': out += "\\\\"; break;
    case U'\t': out += "\\t"; break;
    case U'\r': out += "\\r"; break;
    case U'\n': out += "\\n"; break;
    case U'\0': out += "\\0"; break;
    default:
      if (shows(c)) {
        append_utf8(out, c);
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<uint32_t>(c));
      }
  }
}

// Lies above U+10FFFF, so no decoded sequence can equal it.
constexpr char32_t kNoCodePoint = 0xFFFFFFFF;

// The code point that starts at `text[i]` and its length in bytes, or
// kNoCodePoint and 1 when no valid sequence starts there.
std::pair<char32_t, size_t> decode_at(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t length;
  char32_t c;
  if (lead < 0x80) return {lead, 1};
  // C0 and C1 could only start overlong forms of ASCII, so they are no leads, and the overlong
  // test below can leave out length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return {kNoCodePoint, 1};
  }
  if (text.size() - i < length) return {kNoCodePoint, 1};
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    // A failure uses up only the lead, so the next byte is decoded afresh: E2 41 42 reads
    // \x{e2}AB.
    if ((next & 0xC0) != 0x80) return {kNoCodePoint, 1};
    c = (c << 6) | (next & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF) return {kNoCodePoint, 1};
  return {c, length};
}

}  // namespace

std::string quoted_text(std::u32string_view text) {
  std::string out = "\"";
  for (char32_t c : text) append_quoted(out, c);
  out += '"';
  return out;
}

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  // Enough for text without escapes and its two quotes; escapes make the string grow.
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    const auto [c, length] = decode_at(text, i);
    if (c == kNoCodePoint) {
      fmt::format_to(std::back_inserter(out), "\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
    } else {
      append_quoted(out, c);
    }
    i += length;
  }
  out += '"';
  return out;
}

}  // namespace quorl
