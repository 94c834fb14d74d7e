// ClockKey: where a job sits on a system's deadline clock, which is how the
// job is withdrawn.
#pragma once

#include <compare>
#include <cstdint>

namespace quorl::py {

// Its loop time, then the order it came in.
struct ClockKey {
  double at = 0;
  uint64_t sequence = 0;

  friend auto operator<=>(const ClockKey&, const ClockKey&) = default;
};

}  // namespace quorl::py
