#include "py/binding/python_scope.h"

#include "py/binding/deferred_release.h"

namespace quorl::py {
namespace {

thread_local int python_depth = 0;

}  // namespace

bool in_python() { return python_depth > 0; }

PythonScope::PythonScope() { ++python_depth; }

PythonScope::~PythonScope() {
  if (python_depth == 1) release_deferred();
  --python_depth;
}

}  // namespace quorl::py
