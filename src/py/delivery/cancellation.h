// Cancelling requests: when the asker of a request stops waiting, the key
// does no more work for it. The request is taken out of the key's mailbox,
// or the body's handling of it is cancelled, or, when it has not arrived
// yet, the cancellation is remembered for as long as it could still come.
#pragma once

#include <memory>
#include <string_view>

#include "core/actor/request_ref.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

// Cancels at (actor, key) the request answered at `reply_to`.
PyStatus cancel_request(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                        std::string_view key, const RequestRef& reply_to);

}  // namespace quorl::py
