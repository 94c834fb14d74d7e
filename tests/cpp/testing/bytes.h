// Helpers for tests that compare byte strings.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/base/bytes.h"

namespace quorl::testing {

inline Bytes bytes(std::initializer_list<uint8_t> list) { return Bytes(list); }

// The bytes of a text, for building payloads: bytes_of("abc").
inline Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Concatenates byte strings.
template <class... Parts>
Bytes concat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

// A fixstr with its header, for texts up to 31 bytes.
inline Bytes fixstr(std::string_view text) {
  Bytes out(1 + text.size());
  out[0] = static_cast<uint8_t>(0xa0 | text.size());
  std::copy(text.begin(), text.end(), out.begin() + 1);
  return out;
}

inline std::string hex(ByteView data) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i) out.push_back(' ');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

}  // namespace quorl::testing
