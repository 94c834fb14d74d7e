// unanswered_ask: why an ask sent to another node will get no answer. The
// node remembers each ask it sends until the answer comes; one whose node
// can no longer answer fails at once, saying why, instead of waiting out
// the asker's time-out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/membership/node_id.h"
#include "node/membership/member_row.h"

namespace quorl {

// The reason of an ask whose node the transport could not reach, or that
// the membership holds dead.
std::string unreachable_reason(const NodeId& owner);

// Why an ask sent to `owner` will get no answer, as the member rows show:
// the owner is dead, or no longer listed while another incarnation that is
// not leaving runs at its address (only one process listens on an address,
// so the owner's has ended). None while the rows list it alive, suspect or leaving, and none
// once it is no longer listed otherwise: a removed member was dead, and its
// asks failed then; one that left is judged by its record (left_reason).
std::optional<std::string> why_unanswered(const NodeId& owner, const std::vector<MemberRow>& rows);

// The reason of an ask still pending on `owner` once it left: it answered,
// or passed on with word to the asker, every ask that reached it.
std::string left_reason(const NodeId& owner);

}  // namespace quorl
