// Writes without a node: a system made without `cluster=` keeps the pages
// of its keys in its durable-state cache and answers every write at once.
//
// The keys of a durable type are also the store's: the first activation of
// such a key reads it from the store, and its writes and deletions are
// saved there, at once or after the type's delay (store/durable_saves.h).
// A write saved at once ("write") answers when the store has kept it.
#pragma once

#include <memory>
#include <string_view>

#include "py/activation/page_writes.h"

namespace quorl::py {

// Completes `future` with the write's answer, at once or when the store
// answers. An error of calling the store or of arming a delay is returned,
// and `future` is left as it is.
PyStatus write_locally(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                       std::string_view key, PageWrite write, PyObject* future);

}  // namespace quorl::py
