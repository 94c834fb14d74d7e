// DurableMode: whether and when an actor type keeps its state in the store:
// not at all, at every write, or a delay after a write (later writes within
// the delay fold into one save).
#pragma once

#include <cstdint>

#include "core/base/duration.h"

namespace quorl {

struct DurableMode {
  enum class Kind : uint8_t { None, Write, Delay };

  Kind kind = Kind::None;
  Duration delay;  // for Delay

  static DurableMode none() { return {}; }
  static DurableMode every_write() { return {Kind::Write, {}}; }
  static DurableMode after(Duration delay) { return {Kind::Delay, delay}; }

  bool stores() const { return kind != Kind::None; }

  friend bool operator==(const DurableMode&, const DurableMode&) = default;
};

}  // namespace quorl
