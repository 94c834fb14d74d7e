// WriteLevel: how many replicas a write of an actor type must reach.
//
// With n replicas a write needs 1, n/2 + 1 or n confirmations. A round needs
// as many settled promises as it takes to meet every such write: "majority"
// needs a majority of its own, "one" and "all" need one ("all" because every
// confirmed write is then on every replica).
#pragma once

#include <cstdint>

namespace quorl {

enum class WriteLevel : uint8_t { kOne = 0, kMajority = 1, kAll = 2 };

inline uint64_t required_confirmations(WriteLevel level, uint64_t replicas) {
  switch (level) {
    case WriteLevel::kOne:
      return 1;
    case WriteLevel::kMajority:
      return replicas / 2 + 1;
    case WriteLevel::kAll:
      return replicas;
  }
  return replicas;
}

inline uint64_t required_settled_promises(WriteLevel level, uint64_t replicas) {
  return level == WriteLevel::kMajority ? replicas / 2 + 1 : 1;
}

}  // namespace quorl
