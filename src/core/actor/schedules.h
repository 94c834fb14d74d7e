// The Schedules record: the stored form of a key's timers, kept in the key's
// reserved page "@schedules" so that its schedules survive moves between
// nodes and restarts.
//
//   ["Schedules", {"schedules": [{"name": str, "message": bin, "due": int,
//                                 "every": uint or nil}, ...]}]
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/base/bytes.h"
#include "core/msgpack/msg_reader.h"

namespace quorl {

struct ScheduleEntry {
  std::string name;  // a key has at most one schedule of a name
  Bytes message;     // the message to tell the key, already msgpack
  int64_t due = 0;   // the next firing, in microseconds since 1970-01-01 UTC
  std::optional<uint64_t> every;  // the repeat interval in microseconds; none fires once

  friend bool operator==(const ScheduleEntry&, const ScheduleEntry&) = default;
};

// The record of `entries` in their order; none for an empty list, since a
// key without schedules keeps no record.
std::optional<Bytes> encode_schedules(std::span<const ScheduleEntry> entries);

// The entries of a record. Unknown keys are skipped, a repeated key keeps its
// later value, and bytes after the record are ignored.
MsgResult<std::vector<ScheduleEntry>> decode_schedules(ByteView record);

}  // namespace quorl
