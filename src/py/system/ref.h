// Ref: how a program reaches an entity, or an ask's asker.
//
// A ref names a target, holds the schema its messages are written with and
// the row of that schema they travel as, and the system it sends through.
// Refs compare and hash by their target alone.
#pragma once

#include <memory>
#include <optional>

#include "core/actor/request_ref.h"
#include "core/actor/schema_ir.h"
#include "py/binding/native_type.h"
#include "py/binding/py_result.h"
#include "py/system/system_record.h"

namespace quorl::py {

class SystemRecord;

struct RefRecord {
  std::optional<RequestRef> target;      // absent: the ref of nobody
  PyRef schema;                          // the Schema its messages are written with
  std::shared_ptr<SystemRecord> system;  // absent for nobody, and for a ref read without one
  NodeIndex messages = 0;                // the row of `schema` a message travels as
};

// What a Ref object holds: its record, and its system's SystemHandle.
struct RefObject {
  RefRecord ref;
  PyRef system_handle;
  ActivationHint hint;   // where the ref's key was found last
  TypeHint type_hint;    // what its key's type name resolved to last
  std::shared_ptr<const ActorKey> asked;  // its key, as its asks record it; made by the first
};

// Where a ref's key and type were found, when its maker knows.
struct RefHints {
  ActivationHint activation;
  TypeHint type;
};

PyResult<PyRef> create_ref_object(RefRecord record, RefHints hints = {});

// The record of an object known to be a Ref.
inline const RefRecord& ref_record(PyObject* ref) { return record_of<RefObject>(ref).ref; }

// The record of `object` when it is a Ref, the argument `name`; else
// TypeError "{name} must be a Ref, not {type}".
PyResult<const RefRecord*> downcast_ref(const char* name, PyObject* object);

}  // namespace quorl::py
