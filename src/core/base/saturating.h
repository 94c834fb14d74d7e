// Saturating arithmetic for counters that come from peers or stores, where a
// wrap to zero would turn the largest value into the smallest.
#pragma once

#include <cstdint>
#include <limits>

namespace quorl {

inline uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

inline uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t product;
  return __builtin_mul_overflow(a, b, &product) ? std::numeric_limits<uint64_t>::max() : product;
}

}  // namespace quorl
