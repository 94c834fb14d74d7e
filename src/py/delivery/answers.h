// Answers: outcomes carried back to askers and turned into their results or
// exceptions, the answer to a message a body failed on, and the report of a
// tell nobody will read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/actor/outcome.h"
#include "core/actor/request_ref.h"
#include "py/activation/activation.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// Sends `outcome` to the asker `target` names: an asker of this process
// gets it at once, one on another node through the node. A target that is
// not an asker gets nothing. `cause`, the exception behind a failure,
// becomes the __cause__ of the exception an asker of this process gets;
// one on another node reads what the outcome says.
PyStatus send_answer(const std::shared_ptr<SystemRecord>& system, const RequestRef& target,
                     Outcome outcome, PyObject* cause = nullptr);

// Whether an answer to `target` may go on from this system: through a
// node always; without one, only to an ask of this very system. An answer
// to the ask of another system of the process is dropped and reported as
// a MessageDropped of the key answering, when a body answers.
bool answer_may_go(SystemRecord& system, const RequestTarget& target);

// Completes the pending ask `request_id` of this system with `outcome`: its
// result, or the exception the outcome stands for. An ask no longer
// pending ignores it; a Full answer to an ask that waits when full sends
// the ask again.
PyStatus deliver_answer(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                        Outcome outcome, PyObject* cause = nullptr);

// The same for the value of `letter`, handed over in this process: the
// asker gets the value itself when it reads its answer with the Schema and
// row that proved it, else the read of the value's bytes.
PyStatus deliver_handed_answer(const std::shared_ptr<SystemRecord>& system, uint64_t request_id,
                               Letter letter);

// What an asker gets for a message a body raised `exception` over:
// Unreached carrying the exception's text when its class is named
// "Unavailable", else Failed; `reach` says whether the body had taken it.
PyResult<Outcome> raised_outcome(const ActivationRecord& activation, PyObject* exception,
                                 outcome::Reach reach);

// After a body raised `exception` while it handled `message`: reports
// ActivationFailed and answers an ask with ActorFailed, or Unavailable
// when the exception's class is named "Unavailable"; the exception is the
// __cause__ of an asker's in this process.
PyStatus fail_handled_message(PyObject* activation, std::optional<QueuedLetter> message,
                              PyObject* exception);

// Reports MessageDropped to the observer that wants it.
void report_message_dropped(SystemRecord& system, std::string_view actor, std::string_view key,
                            std::string_view reason);

}  // namespace quorl::py
