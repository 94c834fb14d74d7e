// Deterministic payloads for transport tests: bytes no codec can shrink, and
// bytes that compress well.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/base/bytes.h"

namespace quorl::testing {

inline uint64_t xorshift(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

inline Bytes random_bytes(size_t size, uint64_t seed) {
  Bytes out(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull | 1;
  for (uint8_t& byte : out) byte = static_cast<uint8_t>(xorshift(state) >> 56);
  return out;
}

// Runs of repeated bytes of random lengths: compressible, but not trivially.
inline Bytes compressible_bytes(size_t size, uint64_t seed) {
  Bytes out;
  out.reserve(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull | 1;
  while (out.size() < size) {
    const uint64_t draw = xorshift(state);
    const size_t run = std::min<size_t>(1 + (draw & 31), size - out.size());
    out.insert(out.end(), run, static_cast<uint8_t>('a' + (draw >> 58) % 16));
  }
  return out;
}

}  // namespace quorl::testing
