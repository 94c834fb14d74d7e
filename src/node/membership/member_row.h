// MemberRow: one member as the membership lists it for the node and for
// the program's `members`.
#pragma once

#include "core/membership/member_record.h"
#include "core/membership/node_id.h"

namespace quorl {

struct MemberRow {
  NodeId node;
  TypeNames types;  // the actor types the member hosts
  MemberStatus status = MemberStatus::alive;

  friend bool operator==(const MemberRow&, const MemberRow&) = default;
};

}  // namespace quorl
