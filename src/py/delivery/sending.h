// Sending from the loop: every message the loop thread sends to a key, and
// every answer Python code tells an asker, leaves through these.
#pragma once

#include <memory>
#include <optional>

#include "core/base/bytes.h"
#include "core/actor/request_ref.h"
#include "node/wire/actors_message.h"
#include "py/activation/activation.h"
#include "py/binding/py_result.h"
#include "py/system/system_record.h"

namespace quorl::py {

class SystemRecord;

// Sends `letter` (its bytes, or a value handed over in this process) to
// `target`: nothing to nobody (no target); to an entity a tell (no `reply`)
// or an ask, which carries the chain of bodies the current task waits in;
// to a request, the answer of that ask, which marks the message the current
// body handles answered when it is the one asked.
PyStatus send_from_python(const std::shared_ptr<SystemRecord>& system,
                          const std::optional<RequestRef>& target, Letter letter,
                          std::optional<RequestTarget> reply, ActivationHint* hint = nullptr);

// Routes a start or a message to its key: delivered in this process when
// the system has no node, else handed to the node, which refuses a request
// over its message limit (a tell's or a start's refusal is raised, an
// ask's answered TooLarge).
PyStatus route_message(const std::shared_ptr<SystemRecord>& system, Command command);

// The same for one message, whose key texts the caller keeps; `hint` as
// deliver_letter takes it.
PyStatus route_letter(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                      std::string_view key, Letter letter, std::optional<RequestTarget> reply,
                      ActivationHint* hint = nullptr);

}  // namespace quorl::py
