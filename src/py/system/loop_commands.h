// The loop side of the commands a node posts: each runs on the loop thread,
// one at a time in posting order, and a failure goes to the loop's
// exception handler while the next command runs.
#pragma once

#include <memory>

#include "node/host/loop_command.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;

PyStatus run_loop_command(LoopCommand command, const std::shared_ptr<SystemRecord>& system);

}  // namespace quorl::py
