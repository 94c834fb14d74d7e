/*
 * Turns Python annotations into text for messages, and gives the accepted spelling for a list,
 * set, dict or Flag. describe_type() splits an annotation into origin and arguments, then calls
 * itself for the origin and, through joined_words(), for the arguments. Each level enters the
 * interpreter's recursion count, so very deep nesting ends in a Python error, not a stack
 * overflow.
 */
#include "py/schema/compile/type_words.h"

#include "py/schema/schema_calls.h"

namespace quorl::py {
namespace {

// Leaves the interpreter's recursion count balanced however the words end.
class RecursionGuard {
 public:
  // A refused entry leaves RecursionError set and must not be matched by a leave, hence the flag.
  // describe_type() hands that error on.
  RecursionGuard() : entered_(Py_EnterRecursiveCall(" while describing a type") == 0) {}
  ~RecursionGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }
  bool entered() const { return entered_; }

 private:
  bool entered_;
};

// The words for each item of `args`, joined by `separator`.
SchemaResult<std::string> joined_words(const TypingNames& names, PyObject* args,
                                       std::string_view separator) {
  std::string words;
  const Py_ssize_t count = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(std::string item, describe_type(names, PyTuple_GetItem(args, i)));
    if (i > 0) words += separator;
    words += item;
  }
  return words;
}

}  // namespace

SchemaResult<std::string> describe_type(const TypingNames& names, PyObject* annotation) {
  RecursionGuard guard;
  if (!guard.entered()) return python_fault();
  QUORL_ASSIGN_OR_RETURN(PyRef origin, names.origin_of(annotation));
  QUORL_ASSIGN_OR_RETURN(PyRef args, names.args_of(annotation));
  PyObject* o = origin.get();
  // `int | None` and Optional[int] can have different origins, types.UnionType and typing.Union,
  // so both are tested.
  if (o == names.union_type.get() || o == names.union_.get()) {
    return joined_words(names, args.get(), " | ");
  }
  // Only the first argument is a type; the rest is metadata and is dropped, so Annotated[int, x]
  // reads "int".
  if (o == names.annotated.get() && PyTuple_Size(args.get()) > 0) {
    return describe_type(names, PyTuple_GetItem(args.get(), 0));
  }
  // These annotations are not taken apart. The arguments of a Literal are values, not types, so it
  // goes to repr_of() below. None is tested before classes, or NoneType would show under its class
  // name.
  if (o == Py_None || o == names.literal.get()) {
    if (annotation == names.ellipsis.get()) return std::string("...");
    if (annotation == Py_None || annotation == names.none_type.get()) return std::string("None");
    if (PyType_Check(annotation)) return class_qualname(annotation);
    QUORL_ASSIGN_OR_RETURN(bool is_alias, is_instance(annotation, names.type_alias_type.get()));
    // An alias already settles the answer, so the second instance test is skipped. Both kinds
    // carry a __name__, while the repr of a TypeVar would read "~T".
    QUORL_ASSIGN_OR_RETURN(bool is_variable,
                           is_alias ? SchemaResult<bool>(true)
                                    : is_instance(annotation, names.type_var.get()));
    if (is_variable) return text_attribute(annotation, "__name__");
    return repr_of(annotation);
  }
  QUORL_ASSIGN_OR_RETURN(std::string arguments, joined_words(names, args.get(), ", "));
  // For tuple[int, ...] the origin gives "tuple" and the arguments "int, ...", the dots coming
  // from the Ellipsis test above.
  QUORL_ASSIGN_OR_RETURN(std::string head, describe_type(names, o));
  return fmt::format("{}[{}]", head, arguments);
}

SchemaResult<std::optional<std::string>> suggest_type(const TypingNames& names, PyObject* object,
                                                      PyObject* args) {
  if (PyType_Check(object)) {
    QUORL_ASSIGN_OR_RETURN(bool is_flag, is_subclass(object, names.flag.get()));
    if (is_flag) return std::optional<std::string>("a frozenset of an Enum");
  }
  const char* shape;
  const char* filler;
  if (object == names.list.get()) {
    shape = "tuple[{}, ...]";
    filler = "T";
  } else if (object == names.set.get()) {
    shape = "frozenset[{}]";
    filler = "T";
  } else if (object == names.dict.get()) {
    shape = "Mapping[{}]";
    filler = "K, V";
  } else {
    return std::optional<std::string>();
  }
  // The filler stands in when there are no arguments: a bare dict gives "Mapping[K, V]", dict[str,
  // int] gives "Mapping[str, int]". Each shape has one slot, which takes the whole joined list.
  std::string words = filler;
  if (PyTuple_Size(args) > 0) {
    QUORL_ASSIGN_OR_RETURN(words, joined_words(names, args, ", "));
  }
  return std::optional<std::string>(fmt::format(fmt::runtime(shape), words));
}

}  // namespace quorl::py
