// Xorshift64: the small generator behind every random pick of the cluster
// logic (the overlay's walks and samples, the redial jitter of the pool).
//
// The picks need no strength, only spread and a run that repeats from one
// seed, which is what makes the cluster logic testable. The core never reads
// the operating system's random source: the caller draws the seed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorl {

class Xorshift64 {
 public:
  // Spreads a random 64-bit value over the state space, with the lowest bit
  // set so that the state is never zero (zero is a fixed point of xorshift).
  static constexpr Xorshift64 seeded(uint64_t random) {
    return Xorshift64((random * 0x9E3779B97F4A7C15ULL) | 1);
  }

  // Steps the state with shifts 13, 7 and 17 and returns the new state.
  constexpr uint64_t next() {
    uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    return x;
  }

  // An index below `count`, which must be at least 1.
  constexpr size_t pick(size_t count) { return static_cast<size_t>(next() % count); }

  constexpr uint64_t state() const { return state_; }

 private:
  explicit constexpr Xorshift64(uint64_t state) : state_(state) {}

  uint64_t state_;
};

}  // namespace quorl
