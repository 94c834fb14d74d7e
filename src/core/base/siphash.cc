/*
 * Computes a keyed 64-bit hash in one call: the two keys set up four state words, the data is
 * mixed in eight bytes at a time, and a last word carries the tail and the length. Words are read
 * as little-endian on every machine, so equal keys and bytes hash alike everywhere.
 */
#include "core/base/siphash.h"

#include <bit>
#include <cstring>

namespace quorl {
namespace {

struct SipState {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void compress(uint64_t word) {
    v3 ^= word;
    round();
    v0 ^= word;
  }
};

// `count` is at most 8; a ninth byte would shift by 64 bits, which is undefined.
uint64_t load_le64(const uint8_t* bytes, size_t count) {
  uint64_t word = 0;
  for (size_t i = 0; i < count; ++i) word |= uint64_t{bytes[i]} << (8 * i);
  return word;
}

// A whole little-endian word: one load where the machine is little-endian.
uint64_t load_word(const uint8_t* bytes) {
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  } else {
    return load_le64(bytes, 8);
  }
}

}  // namespace

uint64_t siphash13(uint64_t key0, uint64_t key1, ByteView data) {
  SipState state{key0 ^ 0x736f6d6570736575ULL, key1 ^ 0x646f72616e646f6dULL,
                 key0 ^ 0x6c7967656e657261ULL, key1 ^ 0x7465646279746573ULL};
  const size_t whole = data.size() - data.size() % 8;
  for (size_t offset = 0; offset < whole; offset += 8) {
    state.compress(load_word(data.data() + offset));
  }
  // The tail has at most 7 bytes, which leaves the top byte for the length modulo 256. With 11
  // bytes, 3 remain after the whole word and the top byte is 0x0b.
  const uint64_t last =
      load_le64(data.data() + whole, data.size() - whole) | (uint64_t{data.size() & 0xff} << 56);
  state.compress(last);
  state.v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) state.round();
  return state.v0 ^ state.v1 ^ state.v2 ^ state.v3;
}

}  // namespace quorl
