// SipHash-1-3: the keyed 64-bit hash of byte strings, one compression round
// per 8-byte word and three finalisation rounds.
//
// Hashes that must agree between processes (the hash of a ref) use it with
// both keys zero; a caller feeds its fields into a ByteFeed and hashes the
// whole feed at once, so the result does not depend on how the bytes were
// split.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"

namespace quorl {

uint64_t siphash13(uint64_t key0, uint64_t key1, ByteView data);

// The bytes a hash is taken of, in the order fields feed them.
class ByteFeed {
 public:
  // An 8-byte little-endian word.
  void word(uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) bytes_.push_back(static_cast<uint8_t>(value >> shift));
  }
  // A text followed by the byte 0xff, so that two texts in a row cannot
  // trade bytes.
  void text(std::string_view value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    bytes_.push_back(0xff);
  }
  void raw(ByteView value) { bytes_.insert(bytes_.end(), value.begin(), value.end()); }

  ByteView view() const { return bytes_; }

 private:
  Bytes bytes_;
};

}  // namespace quorl
