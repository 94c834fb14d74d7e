// The lines the core writes to the program's log: a node's start, its join
// and leave, a seed it cannot reach while it joins go to the logger
// "quorl.node"; a key that the program uses as one that errs does (a
// semaphore without permits) to "quorl.activation". They go through the
// package, which keeps its loggers quiet until the program configures
// logging.
#pragma once

#include <string_view>

#include "node/host/host_bridge.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// Loop thread, with the interpreter lock.
PyStatus log_node_line(LogLevel level, std::string_view text);
PyStatus log_activation_line(LogLevel level, std::string_view text);

}  // namespace quorl::py
