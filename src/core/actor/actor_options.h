// ActorOptions: the options of an actor type, as `actor(...)` takes them.
#pragma once

#include <cstdint>
#include <optional>

#include "core/base/backoff.h"
#include "core/replication/durable_mode.h"
#include "core/base/duration.h"
#include "core/replication/write_level.h"

namespace quorl {

// What a full bounded mailbox does with one more message.
enum class OnFull : uint8_t { kRefuse = 0, kWait = 1 };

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
