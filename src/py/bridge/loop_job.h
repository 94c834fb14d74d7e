// LoopJob: work handed to a system's asyncio loop from any thread.
//
// A job runs at most once, on the loop thread with the interpreter lock,
// and returns success or a Python exception. It owns what it captured,
// moved in from the thread that posted it; a job dropped without running
// releases that (its Python references through the deferred release).
#pragma once

#include "core/base/move_only_function.h"
#include "py/binding/py_result.h"

namespace quorl::py {

using LoopJob = MoveOnlyFunction<PyStatus()>;

}  // namespace quorl::py
