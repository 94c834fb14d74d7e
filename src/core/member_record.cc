/*
 * Maps each member status to its fixed lower-case name, falling back to "alive" for a value
 * outside the listed cases.
 */
#include "core/member_record.h"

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

}  // namespace quorl
