/*
 * Converts member statuses to their names and back, with both directions resting on one switch.
 */
#include "core/membership/member_record.h"

namespace quorl {

std::string_view member_status_name(MemberStatus status) {
  switch (status) {
    case MemberStatus::alive: return "alive";
    case MemberStatus::leaving: return "leaving";
    case MemberStatus::suspect: return "suspect";
    case MemberStatus::dead: return "dead";
    case MemberStatus::left: return "left";
  }
  return "alive";
}

std::optional<MemberStatus> member_status_from_name(std::string_view name) {
  // A status added to the enumeration must join this list as well as the switch, or its name gives
  // none.
  for (const MemberStatus status : {MemberStatus::alive, MemberStatus::leaving, MemberStatus::suspect,
                                    MemberStatus::dead, MemberStatus::left}) {
    if (member_status_name(status) == name) return status;
  }
  return std::nullopt;
}

}  // namespace quorl
