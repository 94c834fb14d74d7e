#include "py/binding/python_scope.h"

#include "py/binding/deferred_release.h"

namespace quorl::py {
namespace {

// Read on every release of a reference: the initial-exec model makes each
// read one load instead of a call into the dynamic linker, at the cost of
// four bytes of the static TLS block that loading the module reserves.
[[gnu::tls_model("initial-exec")]] thread_local int python_depth = 0;
[[gnu::tls_model("initial-exec")]] thread_local uint64_t entries = 0;

}  // namespace

bool in_python() { return python_depth > 0; }

uint64_t python_entry() { return python_depth > 0 ? entries : 0; }

PythonScope::PythonScope() {
  if (python_depth++ == 0) ++entries;
}

PythonScope::~PythonScope() {
  if (python_depth == 1) release_deferred();
  --python_depth;
}

}  // namespace quorl::py
