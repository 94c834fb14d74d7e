// Context: what one run of an actor body works with: its key, its inbox,
// its own ref and its system.
#pragma once

#include <cstdint>
#include <memory>

#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

PyResult<PyRef> create_context_object(PyRef activation, std::shared_ptr<SystemRecord> system,
                                      uint64_t run_number);

}  // namespace quorl::py
