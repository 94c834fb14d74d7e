// The messages of a handoff, on the "replication" channel: a node that gains
// ranges of the ring pulls their keys of one actor type from the nodes that
// held them, and a node that no longer replicates keys hands them to their
// new replicas.
//
// Keys travel as KeyEntry parts in numbered streams, each stream part by part
// until its final one; the receiver of keys answers which it took.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/replication/key_entry.h"
#include "core/membership/node_id.h"
#include "core/placement/point_range.h"

namespace quorl {

// `node` asks the receiver for its keys of `actor` whose points lie in
// `ranges`; `transfer` numbers the request. With `after`, the puller holds
// every such key up to that one from an earlier answer: the answer starts
// with the keys after it.
struct PullRange {
  std::string actor;
  NodeId node;
  uint64_t transfer = 0;
  std::vector<PointRange> ranges;
  std::optional<std::string> after;

  friend bool operator==(const PullRange&, const PullRange&) = default;
};

// One part of `replica`'s answer to the PullRange numbered `transfer`.
// `receiving` says that the replica still receives the range itself.
struct RangeKeys {
  std::string actor;
  NodeId replica;
  uint64_t transfer = 0;
  uint64_t stream = 0;
  uint32_t part = 0;
  bool final = false;
  bool receiving = false;
  std::vector<KeyEntry> keys;

  friend bool operator==(const RangeKeys&, const RangeKeys&) = default;
};

// One part of the keys `node` hands to the receiver.
struct HandKeys {
  std::string actor;
  NodeId node;
  uint64_t stream = 0;
  uint32_t part = 0;
  bool final = false;
  std::vector<KeyEntry> keys;

  friend bool operator==(const HandKeys&, const HandKeys&) = default;
};

// `replica` took these keys of the HandKeys stream numbered `stream`.
struct TookKeys {
  std::string actor;
  NodeId replica;
  std::vector<std::string> keys;
  uint64_t stream = 0;

  friend bool operator==(const TookKeys&, const TookKeys&) = default;
};

using HandoffMessage = std::variant<PullRange, RangeKeys, HandKeys, TookKeys>;

}  // namespace quorl
