// Spelling msgpack payloads form by form, for the expected bytes of the node
// channels' tests: each helper writes one fixed form, so that an expected
// payload reads as its structure and does not depend on the writer under test.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "core/base/bytes.h"
#include "core/membership/node_id.h"
#include "testing/bytes.h"

namespace quorl::testing::mp {

inline const Bytes nil{0xc0};
inline const Bytes no{0xc2};
inline const Bytes yes{0xc3};

// A fixarray of up to 15 values.
inline Bytes arr(std::initializer_list<Bytes> items) {
  assert(items.size() <= 15);
  Bytes out{static_cast<uint8_t>(0x90 | items.size())};
  for (const Bytes& item : items) out.insert(out.end(), item.begin(), item.end());
  return out;
}

inline Bytes str(std::string_view text);

// A fixmap of up to 15 fields with fixstr keys, in the order given.
inline Bytes map(std::initializer_list<std::pair<std::string_view, Bytes>> fields) {
  assert(fields.size() <= 15);
  Bytes out{static_cast<uint8_t>(0x80 | fields.size())};
  for (const auto& [key, value] : fields) {
    const Bytes spelled_key = str(key);
    out.insert(out.end(), spelled_key.begin(), spelled_key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

// A fixstr, or a str 8 from 32 bytes on.
inline Bytes str(std::string_view text) {
  assert(text.size() <= 255);
  if (text.size() <= 31) return fixstr(text);
  return concat(bytes({0xd9, static_cast<uint8_t>(text.size())}), bytes_of(text));
}

// A bin 8.
inline Bytes bin(ByteView data) {
  assert(data.size() <= 255);
  return concat(bytes({0xc4, static_cast<uint8_t>(data.size())}), data);
}
inline Bytes bin(std::string_view data) { return bin(as_bytes(data)); }

// A positive fixint, 0 to 127.
inline Bytes fix(uint8_t value) {
  assert(value <= 0x7f);
  return {value};
}

// Any other form, as hex digits: raw("cd 01 2c").
inline Bytes raw(std::string_view hex_digits) {
  Bytes out;
  auto digit = [](char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (size_t i = 0; i + 1 < hex_digits.size(); ++i) {
    if (hex_digits[i] == ' ') continue;
    out.push_back(static_cast<uint8_t>(digit(hex_digits[i]) << 4 | digit(hex_digits[i + 1])));
    ++i;
  }
  return out;
}

// {"address": str or nil, "incarnation": bin of 16}
inline Bytes node(const NodeId& id) {
  return map(
      {{"address", id.address ? str(*id.address) : nil}, {"incarnation", bin(id.incarnation)}});
}

}  // namespace quorl::testing::mp
