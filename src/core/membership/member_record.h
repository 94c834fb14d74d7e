// Record: what membership knows of one node, and the statuses a member moves
// through.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/membership/node_id.h"

namespace quorl {

// Within one incarnation a greater code supersedes a smaller one; left
// supersedes every other status whatever the incarnation.
enum class MemberStatus : uint8_t {
  alive = 0,
  leaving = 1,
  suspect = 2,
  dead = 3,
  left = 4,
};

// "alive", "leaving", "suspect", "dead" or "left": the wire form.
std::string_view member_status_name(MemberStatus status);
// The status of one of those names, compared byte for byte; none for any other.
std::optional<MemberStatus> member_status_from_name(std::string_view name);

// Actor type names ("module:qualname"), in byte order without duplicates.
using TypeNames = std::set<std::string>;

struct Record {
  NodeId node;
  // Raised only by the node itself, to refute a suspicion or to announce a
  // change of its own record; 0 at start.
  uint64_t incarnation = 0;
  MemberStatus status = MemberStatus::alive;
  TypeNames types;

  friend bool operator==(const Record&, const Record&) = default;
};

// One status change not yet reported; `previous` is none for a node the
// table did not know. `unreached` marks a client's own view: a dead
// `status` or `previous` means that the client could not reach the node,
// not that the cluster declared it dead.
struct MemberChange {
  NodeId node;
  MemberStatus status = MemberStatus::alive;
  std::optional<MemberStatus> previous;
  bool unreached = false;

  friend bool operator==(const MemberChange&, const MemberChange&) = default;
};

}  // namespace quorl
