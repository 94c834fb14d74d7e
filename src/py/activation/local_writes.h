// Writes without a node: a system made without `cluster=` keeps the pages
// of its keys in its durable-state cache and answers every write at once.
#pragma once

#include <memory>
#include <string_view>

#include "py/activation/page_writes.h"

namespace quorl::py {

// Completes `future` with the write's answer. The keys of durable types
// are the store's, which this build cannot call: their writes raise
// NotImplementedError.
PyStatus write_locally(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                       std::string_view key, PageWrite write, PyObject* future);

}  // namespace quorl::py
