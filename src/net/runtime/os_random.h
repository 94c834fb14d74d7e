// The operating system's random source: the seeds of random picks and jitter,
// node incarnations and the keys of hash maps that peers fill. The core never
// reads it; it takes what is drawn here as values.
#pragma once

#include <cstdint>
#include <span>

#include "core/membership/node_id.h"

namespace quorl {

// Fills `out` from getrandom(2). The source is always there on the kernels
// this runs on; should it ever fail, the process stops rather than go on
// with predictable values.
void fill_random(std::span<uint8_t> out);

uint64_t random_u64();

Incarnation random_incarnation();

}  // namespace quorl
