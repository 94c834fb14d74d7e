// ActorOptions: the options of an actor type, as `actor(...)` takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/backoff.h"
#include "core/duration.h"
#include "core/write_level.h"

namespace quorl {

// What a full bounded mailbox does with one more message.
enum class OnFull : uint8_t { kRefuse = 0, kWait = 1 };

// Whether a key's state is also kept in the program's store: not at all,
// on every write, or this long after a write.
struct DurableNone {
  friend bool operator==(DurableNone, DurableNone) = default;
};
struct DurableWrite {
  friend bool operator==(DurableWrite, DurableWrite) = default;
};
using DurableMode = std::variant<DurableNone, DurableWrite, Duration>;

struct ActorOptions {
  std::optional<uint64_t> mailbox;  // absent: no bound
  // Absent: the system's.
  std::optional<Duration> idle_after;
  std::optional<Duration> ask_timeout;
  std::optional<Duration> write_timeout;
  std::optional<Backoff> backoff;
  DurableMode durable;
  uint64_t replicas = 3;  // 1 for a pinned type
  bool pinned = false;
  OnFull on_full = OnFull::kRefuse;
  WriteLevel write = WriteLevel::kMajority;
};

}  // namespace quorl
