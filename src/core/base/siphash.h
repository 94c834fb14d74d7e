// SipHash-1-3: the keyed 64-bit hash of byte strings, one compression round
// per 8-byte word and three finalisation rounds.
//
// Hashes that must agree between processes (the hash of a ref) use it with
// both keys zero; a caller feeds its fields into a ByteFeed and hashes the
// whole feed at once, so the result does not depend on how the bytes were
// split.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "core/base/bytes.h"

namespace quorl {

uint64_t siphash13(uint64_t key0, uint64_t key1, ByteView data);

// The bytes a hash is taken of, in the order fields feed them. The fields
// of a table key (an actor and a key, a reply target) fit in the inline
// buffer, so hashing one allocates nothing.
class ByteFeed {
 public:
  ByteFeed() = default;
  ByteFeed(const ByteFeed&) = delete;
  ByteFeed& operator=(const ByteFeed&) = delete;

  // An 8-byte little-endian word.
  void word(uint64_t value) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
    append(bytes, sizeof bytes);
  }
  // A text followed by the byte 0xff, so that two texts in a row cannot
  // trade bytes.
  void text(std::string_view value) {
    append(reinterpret_cast<const uint8_t*>(value.data()), value.size());
    constexpr uint8_t kEnd = 0xff;
    append(&kEnd, 1);
  }
  void raw(ByteView value) { append(value.data(), value.size()); }

  ByteView view() const { return spilled_ ? ByteView(heap_) : ByteView(inline_.data(), size_); }

 private:
  void append(const uint8_t* data, size_t count) {
    if (!spilled_ && count <= inline_.size() - size_) {
      std::copy_n(data, count, inline_.data() + size_);
      size_ += count;
      return;
    }
    if (!spilled_) {
      heap_.assign(inline_.data(), inline_.data() + size_);
      spilled_ = true;
    }
    heap_.insert(heap_.end(), data, data + count);
  }

  std::array<uint8_t, 128> inline_;
  size_t size_ = 0;
  bool spilled_ = false;
  Bytes heap_;
};

}  // namespace quorl
