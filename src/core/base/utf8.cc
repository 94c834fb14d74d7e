#include "core/base/utf8.h"

#include <cstring>

namespace quorl {
namespace {

// Validates from `i`, where a non-ASCII byte may start; the well-formed byte
// sequences are those of the Unicode standard's table 3-7.
bool is_utf8_tail(const uint8_t* s, size_t n, size_t i) {
  while (i < n) {
    const uint8_t lead = s[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    size_t extra;
    uint8_t low = 0x80, high = 0xbf;  // bounds of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
      extra = 1;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      extra = 2;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      extra = 3;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (s[i + 1] < low || s[i + 1] > high) return false;
    for (size_t k = 2; k <= extra; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

bool is_utf8(const uint8_t* data, size_t size) {
  size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t block;
    std::memcpy(&block, data + i, 8);
    if (block & 0x8080808080808080ULL) break;
  }
  for (; i < size && data[i] < 0x80; ++i) {
  }
  return i == size || is_utf8_tail(data, size, i);
}

}  // namespace quorl
