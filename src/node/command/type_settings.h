// TypeSettings: what the host declared for one actor type it hosts, as the
// node's write plans and handoffs read it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/replication/durable_mode.h"
#include "core/base/duration.h"
#include "core/replication/write_level.h"

namespace quorl {

struct TypeSettings {
  std::string name;                       // "module:qualname"
  std::optional<Duration> write_timeout;  // absent: the node's own
  DurableMode durable;
  uint64_t replicas = 3;
  bool pinned = false;  // the keys name the node that keeps them and never move
  WriteLevel write = WriteLevel::kMajority;

  friend bool operator==(const TypeSettings&, const TypeSettings&) = default;
};

}  // namespace quorl
