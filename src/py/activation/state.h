// State: the state of one activation, as its body reads and writes it.
#pragma once

#include "py/binding/py_result.h"

namespace quorl::py {

// A State over the Activation `activation`.
PyResult<PyRef> create_state_object(PyRef activation);

}  // namespace quorl::py
