// DirectInit: a dataclass instance made the way its generated __init__
// makes it, without calling the class.
//
// Calling a frozen dataclass with keywords goes through type.__call__,
// object.__new__, the binding of the keywords to the generated __init__ and
// one object.__setattr__ per field: most of the time a read spends on a
// dataclass. When the class provably does nothing else, the reader replays
// those steps itself: object.__new__, then for each field in declaration
// order the value read, else the parameter's default or its factory's
// result, stored with the generic setattr that object.__setattr__ is. The
// proof is made once, when the schema is compiled, from the class and its
// __init__ function (whose defaults and factories the plan takes, so that it
// uses the very objects the function would); a class that fails any test is
// called as usual.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "core/actor/schema_ir.h"
#include "py/binding/py_ref.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

// What __init__ stores in a field that no value was read for.
struct FieldFill {
  enum class Kind { kRequired, kDefault, kFactory };
  Kind kind = Kind::kRequired;
  PyRef object;  // the default, or the factory
};

struct DirectInit {
  std::vector<FieldFill> fills;  // one per field, in declaration order
  // The object dataclasses passes for "no argument: call the factory"; a
  // value equal to it makes __init__ call the factory too.
  PyRef factory_marker;
};

// The plan for the class of `node`, whose field names are `names`, or
// nothing when calling the class may do anything the plan does not. Raises
// nothing: a lookup that fails only means that the class is called.
std::optional<DirectInit> plan_direct_init(PyObject* cls, const DataclassNode& node,
                                           std::span<const PyRef> names);

// The instance from one value per field (NULL where none was read, for a
// field that the plan fills).
SchemaResult<PyRef> init_directly(const DirectInit& plan, PyObject* cls,
                                  std::span<const PyRef> names, std::span<PyObject* const> slots);

}  // namespace quorl::py
