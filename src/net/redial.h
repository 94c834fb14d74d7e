// The redial delay of an address whose dials fail.
//
// The stored delay starts at `redial_first` and doubles with every further
// failure up to `redial_limit`; the wait before the next dial is that delay
// times a random factor between 0.750 and 1.250, so that nodes that lost a
// peer together do not all redial it at the same instant.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/duration.h"
#include "net/wire/limits.h"

namespace quorl {

// The delay after a failure: `redial_first` after the first one, else twice
// `previous`, at most `redial_limit`.
Duration next_redial_delay(std::optional<Duration> previous, const Limits& limits);

// The jitter factor in thousandths, 750 to 1250, from a random 64-bit value:
// one xorshift step of the seeded generator, modulo 501.
uint32_t jitter_permille(uint64_t random);

// `delay` × `permille` / 1000 at nanosecond resolution, truncated; a result
// beyond Duration::max() saturates.
Duration scale_duration(Duration delay, uint32_t permille);

}  // namespace quorl
