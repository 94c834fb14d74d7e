// Behaviour change: a key handed to another actor type.
//
// The key keeps its actor name, its mailbox and its schedules; what changes
// is the type whose body runs it and whose schemas read its messages and
// state. The type is kept in the key's pages as "@behavior" (the type's name
// as UTF-8, absent while the key runs as its own type), so it holds across
// restarts and on every node that activates the key. A `become` write takes
// over at the body's next read: the run ends there, and the key begins again
// as the type its pages name.
#pragma once

#include <string>

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// The type the pages name: the text of "@behavior" (bytes that are not
// UTF-8 replaced by U+FFFD), else `actor`.
std::string behavior_of_pages(const PageMap& pages, const std::string& actor);

// Context.become: writes the key's pages for the new type, with `state`
// (None: the current state, read by the new type from then on); an Awaited
// over the write.
PyResult<PyRef> become(PyObject* activation, PyObject* behavior, PyObject* state);

// Makes the activation run as the type called `name` and loads its pages
// again; a name this node cannot resolve ends the activation.
PyStatus apply_behavior(PyObject* activation, const std::string& name);

}  // namespace quorl::py
