// Pending answers: the asks of a system waiting on their loop futures,
// bounded by their time-outs, and failed together when the system stops.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/actor/schema_ir.h"
#include "py/binding/py_result.h"
#include "py/system/system_record.h"

namespace quorl::py {

// The system's next request id: 0, 1, 2, ...
uint64_t next_request_id(SystemRecord& system);

// Waits for the answer of `request_id` on `future`, to be read with `schema`
// (a Schema, or empty for bytes) at `answer_row`.
void register_pending_answer(SystemRecord& system, uint64_t request_id, PyRef future,
                             PyRef schema, NodeIndex answer_row);

std::optional<PendingAnswer> take_pending_answer(SystemRecord& system, uint64_t request_id);

// How long an ask to `target` waits: its type's ask_timeout, else the
// system's.
double ask_timeout_seconds(SystemRecord& system, const RequestRef& target);
// The same for an ask to a key of `type` (none: a type not known here).
double ask_timeout_seconds(SystemRecord& system, const ActorType* type);

// Registers `entry`, an ask that waits for its answer, with its time-out
// armed `seconds` from now: register_pending_answer and arm_ask_timeout in
// one step. A time-out no earlier than the last one registered joins the
// queue of time-outs instead of taking a place on the clock of its own
// (PendingAnswers::timeouts). When the time-out cannot be armed, nothing
// is left registered.
PyStatus register_ask(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                      PendingAnswer entry, double seconds);

// Fails the ask with TimeoutError "the answer did not arrive in time: {}/{}
// did not answer within {} s" (the key asked, the seconds) `seconds` from
// now, unless it was answered, and cancels it at its key.
PyStatus arm_ask_timeout(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                         double seconds);

// The asker no longer waits: the time-out is cancelled, and the request
// is cancelled at the key it was routed to.
PyStatus cancel_ask(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                    PendingAnswer& entry);

// Fails every waiting ask with Unavailable "the system stopped before
// {}/{} answered" ("... before the answer arrived" for one routed nowhere
// yet), and cancels the tasks running beside bodies. Errors are dropped.
void fail_pending_asks(SystemRecord& system);

// Fails every pending ask with Unavailable "{actor}/{key}: this node has
// stopped: {cause}" (or "this node has stopped: {cause}" for one that
// names no key): the system's node failed.
void fail_pending_asks_for(SystemRecord& system, std::string_view cause);

// The text of a request to `actor`/`key` that the node's failure stopped.
std::string node_failure_text(std::string_view actor, std::string_view key, std::string_view cause);

// The Activation of every key active on the system, in the table's order.
std::vector<PyRef> snapshot_activations(SystemRecord& system);

}  // namespace quorl::py
