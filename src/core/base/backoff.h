// Backoff: the delay policy {first, limit, factor} of retries and resends.
#pragma once

#include <cstdint>

#include "core/base/duration.h"

namespace quorl {

struct Backoff {
  Duration first;
  Duration limit;
  double factor = 2.0;

  friend bool operator==(const Backoff&, const Backoff&) = default;
};

// The delay after `current`: current × factor, never above the limit; a
// product that is negative, not a number or too large for a duration gives
// the limit.
Duration grow_delay(const Backoff& backoff, Duration current);

// The delay in seconds before the restart that follows `failures`
// consecutive failures (at least 1): first × factor^(failures − 1), never
// above the limit (when either is not a number, the other), nor below 0.
double restart_delay(const Backoff& backoff, uint32_t failures);

}  // namespace quorl
