// Taken: what an activation write answers: the key's pages with the token
// that releases the key and whether the write created them, or nothing
// when no state is kept for it and no initial state was given. Its content
// is read once.
#pragma once

#include <cstdint>
#include <optional>

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

struct TakenPages {
  PageMap pages;
  uint64_t token = 0;
  bool created = false;  // nothing was kept for the key: the pages are its initial ones
};

PyResult<PyRef> create_taken_object(std::optional<TakenPages> content);

// The content of `object` when it is a Taken, taken out of it: a second
// take gets nothing. TypeError for any other object.
PyResult<std::optional<TakenPages>> take_taken(PyObject* object);

}  // namespace quorl::py
