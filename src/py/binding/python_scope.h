// PythonScope: marks the current thread as running inside the interpreter.
//
// Only the asyncio loop thread, holding the interpreter lock, may touch
// Python objects. The limited API cannot ask whether the current thread holds
// the lock, so every entry from the interpreter (see entry.h) raises a
// thread-local depth for its duration; code that may run on a worker thread
// asks in_python() before it touches an object.
#pragma once

#include <cstdint>

namespace quorl::py {

// True while the current thread runs inside an entry from the interpreter.
bool in_python();

// The number of the outermost entry the current thread runs inside, one
// more for each; 0 outside any.
uint64_t python_entry();

class PythonScope {
 public:
  PythonScope();
  // Leaving the outermost scope releases the references that other threads
  // dropped meanwhile (see deferred_release.h).
  ~PythonScope();

  PythonScope(const PythonScope&) = delete;
  PythonScope& operator=(const PythonScope&) = delete;
};

}  // namespace quorl::py
