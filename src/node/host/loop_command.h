// LoopCommand: a job a node hands to its system's asyncio loop. The host
// bridge posts each one, and the loop runs the commands of one system one at
// a time, in posting order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/actor/outcome.h"
#include "core/actor/request_ref.h"
#include "node/host/direct_grant.h"
#include "node/membership/member_row.h"
#include "node/routing/key_move.h"
#include "node/wire/actors_message.h"

namespace quorl {
namespace loop_command {

// A request for a key this node owns: deliver it locally, then keep the
// node's grant for the key, if it gave one.
struct Deliver {
  Command request;
  std::optional<DirectGrant> grant;
};

// The outcome of an ask of this system: complete its pending answer.
struct Answer {
  Outcome outcome;
  uint64_t request_id = 0;
};

// The member list after a membership change: it replaces the one shown.
struct Members {
  std::vector<MemberRow> rows;
};

// A message named a type this node does not host: resolve it by its name.
struct LearnType {
  std::string name;  // "module:qualname"
};

// A key became owned here with an activation to resume.
struct Activate {
  std::string actor;
  std::string key;
};

// A key leaves this node by `move`: its activation here finishes the
// message in hand at a hand-over, or is stopped, and hands its queue back.
struct LetGo {
  std::string actor;
  std::string key;
  Move move;
};

// The asker of `target` gave up: drop its message or cancel the work for it.
struct Cancel {
  RequestRef target;
  std::string actor;
  std::string key;
};

// The cluster recorded this node as gone while it was not leaving.
struct Evicted {};

}  // namespace loop_command

using LoopCommand =
    std::variant<loop_command::Deliver, loop_command::Answer, loop_command::Members,
                 loop_command::LearnType, loop_command::Activate, loop_command::LetGo,
                 loop_command::Cancel, loop_command::Evicted>;

}  // namespace quorl
