#include "py/binding/python_scope.h"

#include "py/binding/deferred_release.h"

namespace quorl::py {
namespace {

// The depth is read on every reference a native record drops: the
// initial-exec model reads it without a call into the dynamic linker.
[[gnu::tls_model("initial-exec")]] thread_local int python_depth = 0;

}  // namespace

bool in_python() { return python_depth > 0; }

PythonScope::PythonScope() { ++python_depth; }

PythonScope::~PythonScope() {
  if (python_depth == 1) release_deferred();
  --python_depth;
}

}  // namespace quorl::py
