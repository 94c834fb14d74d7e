// The start of a key: finding or making its activation, the activation
// write that takes its pages, and every run of its body.
#pragma once

#include <memory>
#include <string_view>

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;
struct ActivationRecord;
struct ActorType;

// The key's Activation, found or made and registered; empty when its type
// does not resolve. A new one reports ActivationStarted and submits its
// activation write on the next turn of the loop.
PyResult<PyRef> start_activation(const std::shared_ptr<SystemRecord>& system,
                                 std::string_view actor, std::string_view key);

// Starts a key whose pages are loaded afresh: a new run with no failures
// counted, or the release of a key let go meanwhile.
PyStatus begin_key(PyObject* activation);

// Starts one run of the body, carrying the failures of the run before.
PyStatus start_run(PyObject* activation);

// The pages that store `value` as the state of the key running as `type`.
PyResult<PageMap> state_pages(ActivationRecord& activation, const ActorType& type,
                              PyObject* value);

}  // namespace quorl::py
