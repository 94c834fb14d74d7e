// The end of a run of a body: a return runs the body again while messages
// wait, or releases the key; a failure answers the message in hand, counts
// itself and restarts the body after the type's back-off; a key on its way
// out ends as its phase says (phase.h). An outcome waits for the writes the
// body left in flight, unless its phase ends the key at once.
#pragma once

#include <cstdint>

#include "py/binding/py_result.h"

namespace quorl::py {

// The done-callback of a body task.
PyStatus on_run_done(PyObject* activation, uint64_t run_number, PyObject* task);

// Ends the run with what the body raised, or with nothing after a return.
// When this fails the failure is returned and the key is closed, so that it
// never stays registered without a run.
PyStatus end_run(PyObject* activation, uint64_t run_number, PyRef exception);

}  // namespace quorl::py
