// Local delivery: a start or a message for a key that this system runs,
// from its own node or, without one, straight from its sender. The message
// is dropped when it was cancelled before it came, refused when the system
// can no longer take it, its type is unknown here, it would close a cycle
// of bodies waiting on each other, or the key's mailbox is full; otherwise
// it is queued for the key's activation, which is started when the key has
// none. A refused ask is answered, a refused tell reported as dropped.
//
// Ask chains make the cycle refusal possible: each ask carries the bodies
// that wait on it, each named by the hold number of the handling it was in.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/actor/ask_chain.h"
#include "node/wire/actors_message.h"
#include "py/activation/activation.h"
#include "py/binding/py_result.h"
#include "py/system/system_record.h"

namespace quorl::py {

class SystemRecord;

PyStatus deliver_local(const std::shared_ptr<SystemRecord>& system, Command command);

// The same for one message, whose key texts the caller keeps; `hint`, when
// given, is used and updated.
PyStatus deliver_letter(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                        std::string_view key, Letter letter, std::optional<RequestTarget> reply,
                        ActivationHint* hint = nullptr);

// The chain an ask made by the running task would carry: empty outside a
// body's task, else the chain of the message the body handles and the body
// itself, at most kChainLimit entries.
std::vector<ChainEntry> current_ask_chain(SystemRecord& system);

// The cycle an ask carrying `chain` would close at the key: the chain's
// text, or none when the key is not waiting in a handling the chain names.
std::optional<std::string> activation_cycle_test(ActivationRecord& activation,
                                                 const std::vector<ChainEntry>& chain);

}  // namespace quorl::py
