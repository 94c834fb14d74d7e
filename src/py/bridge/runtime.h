// Runtime: the Python class of a shared worker pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "py/binding/py_result.h"

namespace quorl {
class WorkerPool;
}

namespace quorl::py {

// A worker pool of `threads` threads, or one per processor core without a
// count; RuntimeError "the transport did not start: {}" when it cannot be
// built.
PyResult<std::shared_ptr<WorkerPool>> build_runtime(std::optional<size_t> threads);

// The pool of a Runtime object; TypeError naming `name` for anything else.
PyResult<std::shared_ptr<WorkerPool>> runtime_pool(const char* name, PyObject* runtime);

}  // namespace quorl::py
