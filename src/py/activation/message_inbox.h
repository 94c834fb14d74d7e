// Inbox: the messages of one run of a body, in arrival order, alone or
// merged with the items of an asynchronous iterator the body brought.
//
// A read takes the next queued message, or waits on a loop future that a
// delivery (feed_inbox), the idle timer, a release or the merged source
// completes. A read ends (StopAsyncIteration) when the run is over, the
// key's phase reads nothing more or only what is queued and its mailbox is
// empty (phase.h), its wait for messages outlasted `idle_after`, or the
// merged source is exhausted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/actor/request_ref.h"
#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// An Inbox of the run; `source` is the merged iterator, or empty.
PyResult<PyRef> create_inbox_object(PyRef activation, uint64_t run_number, PyRef source);

// The next queued message, answering Full to every waiting sender its
// taking releases.
PyResult<std::optional<QueuedLetter>> pop_mailbox(ActivationRecord& activation);

// Hands a newly queued message, or the end of a closing read, to a read
// that waits.
PyStatus feed_inbox(PyObject* activation);

// Empties the mailbox: each tell is dropped with `reason` (reported as
// MessageDropped, unless `reason` is absent because the failure that ends
// the key is reported instead), each ask is answered with the maker's
// outcome, each waiting sender with Full. An Unreached outcome carries
// `reason`, else the class and text of `cause`, the exception behind the
// failure, which becomes the __cause__ of an asker's in this process.
PyStatus fail_queued_messages(PyObject* activation, OutcomeMaker outcome,
                              std::optional<std::string_view> reason, PyObject* cause = nullptr);

// Answers each sender Full: an asker that waits when full sends again.
PyStatus release_waiting_senders(ActivationRecord& activation, std::vector<RequestRef> senders);

}  // namespace quorl::py
