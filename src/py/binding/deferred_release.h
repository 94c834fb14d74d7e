// Deferred release: references dropped off the loop thread.
//
// Native records that hold Python references (an actor system's observer, a
// future a task completes) may be destroyed on a worker thread, which must
// not touch the interpreter. Their references are queued here instead and
// released the next time the loop thread leaves the interpreter's call into
// this module. The queue is the process's: the module refuses to load in a
// second interpreter, so every queued object belongs to the main one.
#pragma once

#include <atomic>

#include "py/binding/python.h"

namespace quorl::py {

// Queues one strong reference for release under the interpreter lock.
// Callable from any thread; never touches the object.
void defer_release(PyObject* object);

// Releases every queued reference. The caller holds the interpreter lock.
// A finaliser that runs here may queue more; they are released too.
void release_deferred();

// Whether references may wait in the queue: set when one is queued,
// cleared when the queue is emptied. Every call into the module ends by
// asking, and most find nothing.
inline std::atomic<bool> releases_waiting{false};
inline bool releases_pending() { return releases_waiting.load(std::memory_order_acquire); }

}  // namespace quorl::py
