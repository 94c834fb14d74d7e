// Page writes: every change of a key's stored pages that starts on the loop.
//
// `submit_write` carries one write (the activation write, which also reads
// what is kept for the key; a write of the whole page set; a deletion) and
// answers with a loop future: a Taken for an activation write, None for
// the others, or the write's exception. A system without a node keeps its
// keys' pages itself (local_writes.h). `save_pages` writes a running key's
// new state, keeps the record's page maps in step, counts the writes in
// flight and resolves its own future once the write is confirmed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/replication/pages.h"
#include "py/binding/py_result.h"

namespace quorl::py {

class SystemRecord;
struct ActivationRecord;

enum class PageWriteKind : uint8_t { kActivating = 0, kWriting = 1, kDeleting = 2 };

struct PageWrite {
  PageWriteKind kind = PageWriteKind::kActivating;
  std::optional<PageMap> initial;  // kActivating: the pages of a key without state
  PageMap pages;                   // kWriting: the key's whole new page set
  uint64_t token = 0;              // kWriting, kDeleting: the activation's release token
  bool active = true;              // false for the final write of an activation
};

// A running key's new state, as `save_pages` writes it.
struct StateChange {
  std::optional<PageMap> pages;  // absent for a deletion of a type without a default
  PyRef value;                   // the state the pages hold; may be empty
  bool became = false;           // the write changes the key's behaviour
  bool answer = false;           // the caller's future resolves with `value`
  bool deleted = false;
};

PyResult<PyRef> submit_write(const std::shared_ptr<SystemRecord>& system, std::string_view actor,
                             std::string_view key, PageWrite write);

// Whether a write failed because a newer owner of the key fenced it.
PyResult<bool> is_fencing(PyObject* exception);

PageWrite page_write_of(ActivationRecord& activation, const StateChange& change);

// The caller's future of the change; `activation` is an Activation object.
// An activation that is over writes nothing: RuntimeError.
PyResult<PyRef> save_pages(PyObject* activation, StateChange change);

}  // namespace quorl::py
