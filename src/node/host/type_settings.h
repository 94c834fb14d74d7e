// TypeSettings: what a node is told of an actor type its host runs: the
// settings its placement and its replicated writes take from the type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/durable_mode.h"
#include "core/duration.h"
#include "core/write_level.h"

namespace quorl {

struct TypeSettings {
  std::string name;  // "module:qualname"
  std::optional<Duration> write_timeout;  // absent: the node's
  DurableMode durable;
  uint64_t replicas = 3;
  bool pinned = false;  // keys name the node that keeps them
  WriteLevel write = WriteLevel::kMajority;

  friend bool operator==(const TypeSettings&, const TypeSettings&) = default;
};

}  // namespace quorl
