// PythonScope: marks the current thread as running inside the interpreter.
//
// Only the asyncio loop thread, holding the interpreter lock, may touch
// Python objects. The limited API cannot ask whether the current thread holds
// the lock, so every entry from the interpreter (see entry.h) raises a
// thread-local depth for its duration; code that may run on a worker thread
// asks in_python() before it touches an object.
#pragma once

#include <cstdint>

#include "py/binding/deferred_release.h"

namespace quorl::py {

// How deep the current thread is in entries from the interpreter, and how
// many outermost ones it made. Read on every release of a reference: the
// initial-exec model makes each read one load instead of a call into the
// dynamic linker, at the cost of a few bytes of the static TLS block that
// loading the module reserves.
[[gnu::tls_model("initial-exec")]] inline thread_local int python_depth = 0;
[[gnu::tls_model("initial-exec")]] inline thread_local uint64_t python_entries = 0;

// True while the current thread runs inside an entry from the interpreter.
inline bool in_python() { return python_depth > 0; }

// The number of the outermost entry the current thread runs inside, one
// more for each; 0 outside any.
inline uint64_t python_entry() { return python_depth > 0 ? python_entries : 0; }

class PythonScope {
 public:
  PythonScope() {
    if (python_depth++ == 0) ++python_entries;
  }
  // Leaving the outermost scope releases the references that other threads
  // dropped meanwhile (see deferred_release.h).
  ~PythonScope() {
    if (python_depth == 1 && releases_pending()) release_deferred();
    --python_depth;
  }

  PythonScope(const PythonScope&) = delete;
  PythonScope& operator=(const PythonScope&) = delete;
};

}  // namespace quorl::py
