// Frozen dataclasses, bare and generic, as DataclassNode rows.
#include <algorithm>

#include "py/schema/compile/annotation_compiler.h"
#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

struct DataclassField {
  std::string name;
  bool required;
};

// Pushes a segment onto the field path for the life of the object.
class PathSegment {
 public:
  // With `push` false the object leaves the path alone on both ends. Segments must end in reverse
  // order of their making, which scopes ensure on error returns too; a refusal built in a return
  // statement still sees them.
  PathSegment(std::vector<std::string>& path, std::string segment, bool push = true)
      : path_(path), pushed_(push) {
    if (pushed_) path_.push_back(std::move(segment));
  }
  ~PathSegment() {
    if (pushed_) path_.pop_back();
  }

 private:
  std::vector<std::string>& path_;
  bool pushed_;
};

// (name, required) of each field `fields` gives for the class.
SchemaResult<std::vector<DataclassField>> dataclass_fields(const TypingNames& names,
                                                          PyObject* cls) {
  QUORL_ASSIGN_OR_RETURN(PyRef fields, call_one(names.fields.get(), cls));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(fields.get())));
  std::vector<DataclassField> result;
  while (PyObject* item = PyIter_Next(iterator.get())) {
    PyRef field = PyRef::steal(item);
    QUORL_ASSIGN_OR_RETURN(std::string name, text_attribute(field.get(), "name"));
    QUORL_ASSIGN_OR_RETURN(PyRef default_value, get_attribute(field.get(), "default"));
    QUORL_ASSIGN_OR_RETURN(PyRef default_factory, get_attribute(field.get(), "default_factory"));
    // Both are compared by identity with the missing marker. `x: int = 0` has a default and `x:
    // list = field(default_factory=list)` a factory, so neither is required; a bare `x: int` is.
    const bool required = default_value.get() == names.missing.get() &&
                          default_factory.get() == names.missing.get();
    result.push_back({std::move(name), required});
  }
  // PyIter_Next gives NULL at the end and on an error alike; only the pending exception tells them
  // apart.
  if (PyErr_Occurred()) return python_fault();
  return result;
}

// `mapping.get(key)`, a new reference.
SchemaResult<PyRef> mapping_get(PyObject* mapping, const char* key) {
  return checked_call(PyObject_CallMethod(mapping, "get", "s", key));
}

// get_type_hints(cls, localns=locals, include_extras=True): a new
// reference, or NULL with the exception set.
PyObject* type_hints(const TypingNames& names, PyObject* cls, PyObject* locals) {
  // Without include_extras, get_type_hints strips Annotated and its metadata from the hints.
  PyRef keywords = PyRef::steal(Py_BuildValue("{s:O}", "include_extras", Py_True));
  if (!keywords) return nullptr;
  if (locals != nullptr && PyDict_SetItemString(keywords.get(), "localns", locals) < 0) {
    return nullptr;
  }
  PyRef positional = PyRef::steal(PyTuple_Pack(1, cls));
  if (!positional) return nullptr;
  return PyObject_Call(names.get_type_hints.get(), positional.get(), keywords.get());
}

// The type parameters of the class and its bases by name, the class's own
// first.
SchemaResult<PyRef> type_params_in_mro(PyObject* cls) {
  QUORL_ASSIGN_OR_RETURN(PyRef mro, get_attribute(cls, "__mro__"));
  QUORL_ASSIGN_OR_RETURN(PyRef params, checked_call(PyDict_New()));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(mro.get())));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    PyRef base = PyRef::steal(item);
    // Every class has the attribute, empty without parameters.
    QUORL_ASSIGN_OR_RETURN(PyRef own, get_attribute(base.get(), "__type_params__"));
    QUORL_ASSIGN_OR_RETURN(PyRef each, checked_call(PyObject_GetIter(own.get())));
    while (PyObject* param_item = PyIter_Next(each.get())) {
      PyRef param = PyRef::steal(param_item);
      QUORL_ASSIGN_OR_RETURN(PyRef name, get_attribute(param.get(), "__name__"));
      // The MRO starts with the class itself, so a name already present came from a nearer class
      // and is kept: when both a class and its base declare T, the class's own T stays.
      const int known = PyDict_Contains(params.get(), name.get());
      if (known < 0 || (known == 0 && PyDict_SetItem(params.get(), name.get(), param.get()) < 0)) {
        return python_fault();
      }
    }
    if (PyErr_Occurred()) return python_fault();
  }
  if (PyErr_Occurred()) return python_fault();
  return params;
}

}  // namespace

// A null pointer in a successful result means that the annotation is no dataclass, while a failure
// means that asking went wrong. For `Tree[int]` the answer is Tree. The pointer is borrowed and
// lasts as long as the annotation does.
SchemaResult<PyObject*> AnnotationCompiler::dataclass_of(PyObject* annotation) {
  QUORL_ASSIGN_OR_RETURN(PyRef origin, names_.origin_of(annotation));
  PyObject* cls = origin.get() != Py_None ? origin.get() : annotation;
  // is_dataclass also answers true for an instance of a dataclass, so anything but a class is
  // turned away first.
  if (!PyType_Check(cls)) return static_cast<PyObject*>(nullptr);
  QUORL_ASSIGN_OR_RETURN(PyRef answer, call_one(names_.is_dataclass.get(), cls));
  QUORL_ASSIGN_OR_RETURN(bool is_dataclass, is_true(answer.get()));
  // The origin of a generic alias is held by the alias itself.
  return is_dataclass ? cls : static_cast<PyObject*>(nullptr);
}

// A row belongs to a class together with its argument rows, so `Tree[int]` and `Tree[str]` get one
// each. The row is reserved and remembered before the fields are compiled: in a class Node with
// the field `next: Node | None`, the inner Node finds the reserved row in the memo and the
// recursion ends there.
SchemaResult<NodeIndex> AnnotationCompiler::compile_dataclass(PyObject* cls,
                                                              std::vector<NodeIndex> arguments) {
  if (std::optional<NodeIndex> row = memo_row(cls, arguments)) return *row;
  const NodeIndex row = reserve_row();
  remember(cls, arguments, row);
  QUORL_ASSIGN_OR_RETURN(std::string qualname, class_qualname(cls));

  // Read from the class's own __dict__, since plain attribute lookup would let a base's parameters
  // answer for a subclass that has none of its own.
  QUORL_ASSIGN_OR_RETURN(PyRef own_dict, get_attribute(cls, "__dict__"));
  QUORL_ASSIGN_OR_RETURN(PyRef params,
                         checked_call(PyMapping_GetItemString(own_dict.get(), "__dataclass_params__")));
  QUORL_ASSIGN_OR_RETURN(PyRef frozen_flag, get_attribute(params.get(), "frozen"));
  QUORL_ASSIGN_OR_RETURN(bool frozen, is_true(frozen_flag.get()));
  if (!frozen) {
    return refusal(fmt::format("{} is not supported; use @dataclass(frozen=True)", qualname));
  }

  // Only the outermost dataclass adds its name. A fault in the price of an Item held by
  // Order.items lies under Order, items, price, with no segment for Item.
  PathSegment root(path_, qualname, path_.empty());
  PyObject* hints_object = type_hints(names_, cls, nullptr);
  if (hints_object == nullptr && PyErr_ExceptionMatches(PyExc_NameError)) {
    // Before 3.12.4, get_type_hints does not see a class's type parameters
    // in its string annotations (the "T" of `kids: "tuple[Tree[T], ...]"`
    // in `class Tree[T]`): it is asked again with them as local names, and
    // the first NameError stands when that fails too.
    SchemaFault name_error = SchemaFault::python();
    QUORL_ASSIGN_OR_RETURN(PyRef params, type_params_in_mro(cls));
    // Without type parameters there are no local names to add, so a second call is not made.
    if (PyDict_Size(params.get()) != 0) {
      hints_object = type_hints(names_, cls, params.get());
      if (hints_object == nullptr) {
        // An exception other than NameError goes out as it is; a NameError gives way to the first
        // one.
        if (!PyErr_ExceptionMatches(PyExc_NameError)) return python_fault();
        PyErr_Clear();
      }
    }
    if (hints_object == nullptr) {
      // An unresolved name is reported as a refusal of the schema with the field path, not as the
      // Python exception.
      QUORL_ASSIGN_OR_RETURN(std::string text, str_of(name_error.exception.get()));
      return refusal(std::move(text));
    }
  }
  if (hints_object == nullptr) return python_fault();
  PyRef hints = PyRef::steal(hints_object);
  // PyDict_GetItemWithError below needs a real dict.
  if (!PyDict_Check(hints.get())) {
    PyErr_Format(PyExc_TypeError, "get_type_hints must return a dict, not %s",
                 type_name(hints.get()).c_str());
    return python_fault();
  }

  QUORL_ASSIGN_OR_RETURN(Bindings bindings, type_param_bindings(cls, arguments));
  std::vector<PyObject*> chain;
  // The class's own parameters must be bound before the walk, because the arguments its bases are
  // given may use them.
  QUORL_TRY(bind_base_params(cls, bindings, chain));

  QUORL_ASSIGN_OR_RETURN(std::vector<DataclassField> fields, dataclass_fields(names_, cls));
  DataclassNode node{qualname, {}, 0};
  for (DataclassField& field : fields) {
    QUORL_ASSIGN_OR_RETURN(PyRef name, make_text(field.name));
    PyObject* annotation = PyDict_GetItemWithError(hints.get(), name.get());
    // NULL without a pending exception means that the key is absent.
    if (annotation == nullptr) {
      if (PyErr_Occurred()) return python_fault();
      return refusal(fmt::format("{}.{} has no annotation", qualname, field.name));
    }
    // The lookup gives a borrowed reference, and compiling can run Python code, so the annotation
    // is held for as long as it is in use.
    PyRef held = PyRef::borrow(annotation);
    PathSegment segment(path_, field.name);
    QUORL_ASSIGN_OR_RETURN(NodeIndex child, compile(held.get(), bindings));
    node.fields.push_back({std::move(field.name), child, field.required});
  }
  node.class_index = add_class(cls);
  // Compiling the fields can add rows and move the vector's storage, so the node is built aside
  // and stored by index at the end.
  rows_[row] = std::move(node);
  return row;
}

// Adds to `bindings` the type parameters of the generic bases, so that inherited fields can be
// compiled too. Take `class Box[U]` with the field `value: U`, and `class Pair[T](Box[T])`
// compiled as `Pair[int]`: T is already bound to the row of int, the argument T of Box compiles to
// that row, U is bound to it, and `value` becomes an int.
SchemaStatus AnnotationCompiler::bind_base_params(PyObject* cls, Bindings& bindings,
                                                  std::vector<PyObject*>& chain) {
  const DepthGuard guard = level();
  if (guard.beyond(kMaxDepth)) return too_deep();
  // `__orig_bases__` is a plain attribute, which may name the class itself.
  if (std::find(chain.begin(), chain.end(), cls) != chain.end()) {
    QUORL_ASSIGN_OR_RETURN(std::string qualname, class_qualname(cls));
    return refusal(fmt::format("{} is among its own base classes", qualname));
  }
  // An error ends the whole walk, so only a walk that went well pops.
  chain.push_back(cls);
  // __orig_bases__ keeps arguments, as in `Box[int]`, where __bases__ has only Box. It is looked
  // up in the class's own __dict__ because a class without it would otherwise inherit its parent's
  // list and walk the wrong bases.
  QUORL_ASSIGN_OR_RETURN(PyRef own_dict, get_attribute(cls, "__dict__"));
  QUORL_ASSIGN_OR_RETURN(PyRef bases, mapping_get(own_dict.get(), "__orig_bases__"));
  if (bases.get() == Py_None) {
    QUORL_ASSIGN_OR_RETURN(bases, get_attribute(cls, "__bases__"));
  }
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(bases.get())));
  while (PyObject* item = PyIter_Next(iterator.get())) {
    PyRef base = PyRef::steal(item);
    QUORL_ASSIGN_OR_RETURN(PyRef origin, names_.origin_of(base.get()));
    PyObject* followed = origin.get() != Py_None ? origin.get() : base.get();
    // A base that is no class, even through its origin, has no parameters to bind and no bases to
    // walk.
    if (!PyType_Check(followed)) continue;
    if (origin.get() != Py_None) {
      QUORL_ASSIGN_OR_RETURN(PyRef params_object, get_attribute(followed, "__type_params__"));
      QUORL_ASSIGN_OR_RETURN(PyRef params, checked_call(PySequence_List(params_object.get())));
      QUORL_ASSIGN_OR_RETURN(PyRef args, names_.args_of(base.get()));
      // The shorter length bounds the loop, so neither list is read past its end; parameters
      // beyond the arguments stay unbound here.
      const Py_ssize_t pairs = std::min(PyList_Size(params.get()), PyTuple_Size(args.get()));
      for (Py_ssize_t i = 0; i < pairs; ++i) {
        // The argument is compiled before its parameter is added, with what the classes below have
        // bound so far.
        QUORL_ASSIGN_OR_RETURN(NodeIndex row, compile(PyTuple_GetItem(args.get(), i), bindings));
        bindings.push_back({PyRef::borrow(PyList_GetItem(params.get(), i)), row});
      }
    }
    // The same bindings go down, so a base further up can have arguments written in the parameters
    // just bound.
    QUORL_TRY(bind_base_params(followed, bindings, chain));
  }
  if (PyErr_Occurred()) return python_fault();
  // The chain holds only the classes between the start and the current one, so a base shared by
  // two parents may be walked twice without counting as a cycle.
  chain.pop_back();
  return {};
}

}  // namespace quorl::py
