// The dispatch of the annotation compiler, and the annotations that are not
// dataclasses or unions.
#include "py/schema/compile/annotation_compiler.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "py/schema/depth_guard.h"
#include "py/schema/schema_calls.h"
#include "py/schema/compile/type_words.h"

namespace quorl::py {

namespace {

// The levels of the compilations under way on this thread.
[[gnu::tls_model("initial-exec")]] thread_local int compile_depth = 0;

}  // namespace

// The counter belongs to the thread, not to one compiler, so a compilation started inside another
// adds to the same depth.
DepthGuard AnnotationCompiler::level() { return DepthGuard(compile_depth); }

// Raises a Python RecursionError and reports it as a python_fault, unlike refusal, which carries
// its own message and path.
Failure<SchemaFault> AnnotationCompiler::too_deep() {
  PyErr_Format(PyExc_RecursionError,
               "the annotation nests deeper than %d levels, or expands without end", kMaxDepth);
  return python_fault();
}

SchemaResult<NodeIndex> AnnotationCompiler::compile(PyObject* annotation,
                                                    const Bindings& bindings) {
  // The guard must live until dispatch returns, so that nested calls count on top of this one. It
  // also stops an alias such as `type A[T] = A[tuple[T]]`, where each expansion has new argument
  // rows and the memo cannot end it.
  const DepthGuard guard = level();
  if (guard.beyond(kMaxDepth)) return too_deep();
  return dispatch(annotation, bindings);
}

SchemaResult<NodeIndex> AnnotationCompiler::dispatch(PyObject* annotation,
                                                     const Bindings& bindings) {
  QUORL_ASSIGN_OR_RETURN(PyRef origin_ref, names_.origin_of(annotation));
  QUORL_ASSIGN_OR_RETURN(PyRef args_ref, names_.args_of(annotation));
  PyObject* origin = origin_ref.get();
  PyObject* args = args_ref.get();
  const TypingNames& n = names_;

  // Variables resolve by identity to the row their argument already has, so no row is added. With
  // T bound to row 3, each T in the annotation becomes 3, and an unbound T is refused.
  QUORL_ASSIGN_OR_RETURN(bool is_variable, is_instance(annotation, n.type_var.get()));
  if (is_variable) {
    for (const TypeBinding& binding : bindings) {
      if (binding.variable.get() == annotation) return binding.row;
    }
    QUORL_ASSIGN_OR_RETURN(std::string name, text_attribute(annotation, "__name__"));
    return refusal(fmt::format("{} has no value", name));
  }
  QUORL_ASSIGN_OR_RETURN(bool is_alias, is_instance(annotation, n.type_alias_type.get()));
  // A bare alias gets no bindings, not even those in scope here. A generic alias named without
  // arguments is therefore refused once its value reaches a type variable.
  if (is_alias) return compile_alias(annotation, {}, {});
  QUORL_ASSIGN_OR_RETURN(bool applies_alias, is_instance(origin, n.type_alias_type.get()));
  if (applies_alias) return compile_alias_application(origin, args, bindings);
  if (origin == n.annotated.get()) return compile_annotated(annotation, args, bindings);
  if (std::optional<SchemaNode> leaf = primitive_node(annotation)) return add_row(std::move(*leaf));
  if (std::optional<NodeIndex> path = path_class(annotation)) return *path;
  // Enums are tried before dataclasses, so a class that is both compiles as an enum.
  QUORL_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> members,
                         enum_members(annotation));
  if (members) return compile_enum(annotation, std::move(*members));
  if (origin == n.literal.get()) return compile_literal(annotation, args);
  // The two origins stand for the two spellings of a union, `int | str` and `Union[int, str]`.
  if (origin == n.union_type.get() || origin == n.union_.get()) {
    return compile_union(annotation, bindings);
  }
  QUORL_ASSIGN_OR_RETURN(std::optional<NodeIndex> container,
                         compile_container(origin, args, bindings));
  if (container) return *container;
  QUORL_ASSIGN_OR_RETURN(PyObject * dataclass, dataclass_of(annotation));
  if (dataclass != nullptr) {
    // The arguments are compiled in the caller's bindings, so the T in `Box[T]` is already a row
    // before the dataclass binds its own parameters.
    QUORL_ASSIGN_OR_RETURN(std::vector<NodeIndex> arguments, compile_each(args, bindings));
    return compile_dataclass(dataclass, std::move(arguments));
  }
  return refuse(annotation, origin, args);
}

SchemaResult<NodeIndex> AnnotationCompiler::compile_alias(PyObject* alias,
                                                          std::vector<NodeIndex> arguments,
                                                          const Bindings& bindings) {
  if (std::optional<NodeIndex> row = memo_row(alias, arguments)) return *row;
  // The row is reserved and remembered before the value is compiled, so a recursive alias finds
  // itself instead of expanding forever. From an empty table, `type Tree = tuple[Tree, ...]` takes
  // row 0, its tuple becomes row 1 with element 0, and row 0 is then filled with AliasNode{1}.
  const NodeIndex row = reserve_row();
  remember(alias, std::move(arguments), row);
  QUORL_ASSIGN_OR_RETURN(PyRef value, get_attribute(alias, "__value__"));
  QUORL_ASSIGN_OR_RETURN(NodeIndex target, compile(value.get(), bindings));
  // Indexed afresh, because compiling the value may have grown rows_ and moved its elements.
  rows_[row] = AliasNode{target};
  return row;
}

SchemaResult<NodeIndex> AnnotationCompiler::compile_alias_application(PyObject* alias,
                                                                      PyObject* args,
                                                                      const Bindings& bindings) {
  // Arguments are read in the caller's scope, the alias's value only in its own. For `type Pair[T]
  // = tuple[T, T]`, `Pair[int]` puts int in row 0, reserves row 1 for the alias, and adds the
  // tuple {0, 0} as row 2.
  QUORL_ASSIGN_OR_RETURN(std::vector<NodeIndex> arguments, compile_each(args, bindings));
  QUORL_ASSIGN_OR_RETURN(Bindings own, type_param_bindings(alias, arguments));
  return compile_alias(alias, std::move(arguments), own);
}

SchemaResult<NodeIndex> AnnotationCompiler::compile_annotated(PyObject* annotation, PyObject* args,
                                                              const Bindings& bindings) {
  const Py_ssize_t count = PyTuple_Size(args);
  if (count == 0) {
    QUORL_ASSIGN_OR_RETURN(std::string words, describe_type(names_, annotation));
    return refusal(fmt::format("{} is not supported", words));
  }
  PyObject* marker = nullptr;
  // Item 0 is the annotated type, so the search for a marker starts at 1. It runs on after a match
  // to catch a second Opaque; other metadata is ignored.
  for (Py_ssize_t i = 1; i < count; ++i) {
    PyObject* item = PyTuple_GetItem(args, i);
    QUORL_ASSIGN_OR_RETURN(bool is_opaque, is_instance(item, names_.opaque.get()));
    if (!is_opaque) continue;
    if (marker != nullptr) {
      QUORL_ASSIGN_OR_RETURN(std::string words, describe_type(names_, annotation));
      return refusal(fmt::format("{} has more than one Opaque", words));
    }
    marker = item;
  }
  PyObject* annotated = PyTuple_GetItem(args, 0);
  if (marker == nullptr) return compile(annotated, bindings);
  QUORL_ASSIGN_OR_RETURN(PyRef encode, get_attribute(marker, "encode"));
  QUORL_ASSIGN_OR_RETURN(PyRef decode, get_attribute(marker, "decode"));
  // An opaque type is only named, not compiled, so it may be one that dispatch would refuse.
  QUORL_ASSIGN_OR_RETURN(std::string name, describe_type(names_, annotated));
  hooks_.push_back({std::move(encode), std::move(decode)});
  // The node refers to its hooks by index, so they must be pushed first: the first pair is 0, the
  // next 1.
  return add_row(OpaqueNode{std::move(name), static_cast<uint32_t>(hooks_.size() - 1)});
}

// Matches by identity, not by subclass. Thus bool is not taken for int nor datetime for date, and
// a user's subclass of int falls through to the later checks.
std::optional<SchemaNode> AnnotationCompiler::primitive_node(PyObject* a) const {
  const TypingNames& n = names_;
  if (a == Py_None || a == n.none_type.get()) return ScalarNode{MsgClass::Nil};
  if (a == n.bool_.get()) return ScalarNode{MsgClass::Bool};
  if (a == n.int_.get()) return ScalarNode{MsgClass::Int};
  if (a == n.float_.get()) return ScalarNode{MsgClass::Float};
  if (a == n.str_.get()) return ScalarNode{MsgClass::Str};
  if (a == n.bytes_.get()) return ScalarNode{MsgClass::Bin};
  if (a == n.never.get()) return NeverNode{};
  if (a == n.datetime.get()) return DateTimeNode{};
  if (a == n.date.get()) return DateNode{};
  if (a == n.time.get()) return TimeNode{};
  if (a == n.timedelta.get()) return TimeDeltaNode{};
  if (a == n.decimal.get()) return DecimalNode{};
  if (a == n.uuid.get()) return UuidNode{};
  return std::nullopt;
}

std::optional<NodeIndex> AnnotationCompiler::path_class(PyObject* a) {
  if (a != names_.pure_posix_path.get() && a != names_.pure_windows_path.get() &&
      a != names_.path.get()) {
    return std::nullopt;
  }
  return add_row(PathNode{add_class(a)});
}

// An empty result means "not an enum to compile here" and lets dispatch go on. It covers
// non-classes, flags and enums without members, while a Python error comes back as a fault.
SchemaResult<std::optional<std::vector<std::string>>> AnnotationCompiler::enum_members(
    PyObject* a) {
  using Members = std::optional<std::vector<std::string>>;
  // Checked first because issubclass raises TypeError for something that is not a class, such as
  // `tuple[int]`.
  if (!PyType_Check(a)) return Members();
  QUORL_ASSIGN_OR_RETURN(bool is_enum, is_subclass(a, names_.enum_.get()));
  if (!is_enum) return Members();
  QUORL_ASSIGN_OR_RETURN(bool is_flag, is_subclass(a, names_.flag.get()));
  if (is_flag) return Members();
  // `__members__` also lists aliases, so with RED = 1 and CRIMSON = 1 both names are collected, in
  // definition order.
  QUORL_ASSIGN_OR_RETURN(PyRef mapping, get_attribute(a, "__members__"));
  QUORL_ASSIGN_OR_RETURN(PyRef iterator, checked_call(PyObject_GetIter(mapping.get())));
  std::vector<std::string> members;
  while (PyObject* item = PyIter_Next(iterator.get())) {
    PyRef name = PyRef::steal(item);
    QUORL_ASSIGN_OR_RETURN(std::string_view text, utf8_of("an Enum member name", name.get()));
    // The text is copied, since the view points into a name that is released at the end of this
    // pass.
    members.emplace_back(text);
  }
  // PyIter_Next returns null both at the end and on an error, and only the error indicator tells
  // them apart.
  if (PyErr_Occurred()) return python_fault();
  if (members.empty()) return Members();
  return Members(std::move(members));
}

SchemaResult<NodeIndex> AnnotationCompiler::compile_enum(PyObject* cls,
                                                         std::vector<std::string> members) {
  // Every later use of the same class gets the first row, so the class is added to classes_ once
  // by this path.
  if (std::optional<NodeIndex> row = memo_row(cls, {})) return *row;
  const NodeIndex row = reserve_row();
  remember(cls, {}, row);
  QUORL_ASSIGN_OR_RETURN(std::string name, class_qualname(cls));
  rows_[row] = EnumNode{std::move(name), std::move(members), add_class(cls)};
  return row;
}

SchemaResult<NodeIndex> AnnotationCompiler::compile_literal(PyObject* annotation, PyObject* args) {
  LiteralNode literal;
  const Py_ssize_t count = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* value = PyTuple_GetItem(args, i);
    // bool comes before int because it is a subclass: PyLong_Check accepts True, and Literal[True]
    // would turn into 1.
    if (Py_IS_TYPE(value, &PyBool_Type)) {
      literal.values.emplace_back(value == Py_True);
    } else if (PyLong_Check(value)) {
      const long long number = PyLong_AsLongLong(value);
      // -1 is a valid literal as well as the error mark. An integer beyond 64 bits, such as 2**63,
      // sets OverflowError and ends the compilation.
      if (number == -1 && PyErr_Occurred()) return python_fault();
      literal.values.emplace_back(static_cast<int64_t>(number));
    } else if (PyUnicode_Check(value)) {
      QUORL_ASSIGN_OR_RETURN(std::string_view text, utf8_of("a Literal value", value));
      literal.values.emplace_back(std::string(text));
    } else {
      // Anything else, such as None or bytes, refuses the whole Literal, even if its other values
      // are fine.
      QUORL_ASSIGN_OR_RETURN(std::string words, describe_type(names_, annotation));
      return refusal(fmt::format("{} is not supported; use literals of str, int or bool", words));
    }
  }
  return add_row(std::move(literal));
}

SchemaResult<std::optional<NodeIndex>> AnnotationCompiler::compile_container(
    PyObject* origin, PyObject* args, const Bindings& bindings) {
  using Row = std::optional<NodeIndex>;
  const TypingNames& n = names_;
  const Py_ssize_t count = PyTuple_Size(args);
  if (origin == n.tuple.get()) {
    // `tuple[int, ...]` is a sequence of any length, while `tuple[int, str]` has one row per
    // position and `tuple[()]` has none.
    if (count == 2 && PyTuple_GetItem(args, 1) == n.ellipsis.get()) {
      QUORL_ASSIGN_OR_RETURN(NodeIndex element, compile(PyTuple_GetItem(args, 0), bindings));
      return Row(add_row(SequenceNode{SequenceNode::Collection::Tuple, 0, element}));
    }
    QUORL_ASSIGN_OR_RETURN(std::vector<NodeIndex> elements, compile_each(args, bindings));
    return Row(add_row(TupleNode{std::move(elements)}));
  }
  // The frozenset and the mapping take the canonical_ flag; the tuple above passes 0, as its order
  // is part of its value.
  if (origin == n.frozenset.get() && count == 1) {
    QUORL_ASSIGN_OR_RETURN(NodeIndex element, compile(PyTuple_GetItem(args, 0), bindings));
    return Row(add_row(SequenceNode{SequenceNode::Collection::FrozenSet,
                                    static_cast<uint8_t>(canonical_), element}));
  }
  if (origin == n.mapping.get() && count == 2) {
    QUORL_ASSIGN_OR_RETURN(NodeIndex key, compile(PyTuple_GetItem(args, 0), bindings));
    QUORL_ASSIGN_OR_RETURN(NodeIndex value, compile(PyTuple_GetItem(args, 1), bindings));
    return Row(add_row(MappingNode{static_cast<uint8_t>(canonical_), key, value}));
  }
  if (origin == n.ref.get() && count == 1) {
    QUORL_ASSIGN_OR_RETURN(NodeIndex message, compile(PyTuple_GetItem(args, 0), bindings));
    // A row may be reserved and still empty while its type is being compiled, so this check must
    // come before the dereference.
    if (rows_[message]) {
      if (const auto* dataclass = std::get_if<DataclassNode>(&*rows_[message])) {
        // The tagged form gets a row of its own, as other nodes may share the plain one. The
        // dataclass is copied before add_row runs, which matters because growing rows_ can
        // invalidate the pointer.
        message = add_row(TaggedDataclassNode{*dataclass});
      }
    }
    return Row(add_row(RefNode{message}));
  }
  // No container matched, or the argument count did not fit; dispatch goes on and may end in
  // refuse.
  return Row();
}

SchemaResult<NodeIndex> AnnotationCompiler::refuse(PyObject* annotation, PyObject* origin,
                                                   PyObject* args) {
  QUORL_ASSIGN_OR_RETURN(std::string words, describe_type(names_, annotation));
  // The suggestion is looked up by the generic itself, list for `list[int]`, or by the annotation
  // when it has no origin.
  PyObject* object = origin == Py_None ? annotation : origin;
  QUORL_ASSIGN_OR_RETURN(std::optional<std::string> suggestion,
                         suggest_type(names_, object, args));
  if (suggestion) return refusal(fmt::format("{} is not supported; use {}", words, *suggestion));
  return refusal(fmt::format("{} is not supported", words));
}

// Keeps the order of the arguments and stops at the first fault. Equal arguments are not merged:
// two ints give two rows.
SchemaResult<std::vector<NodeIndex>> AnnotationCompiler::compile_each(PyObject* args,
                                                                     const Bindings& bindings) {
  std::vector<NodeIndex> rows;
  const Py_ssize_t count = PyTuple_Size(args);
  for (Py_ssize_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(NodeIndex row, compile(PyTuple_GetItem(args, i), bindings));
    rows.push_back(row);
  }
  return rows;
}

SchemaResult<Bindings> AnnotationCompiler::type_param_bindings(
    PyObject* generic, const std::vector<NodeIndex>& arguments) {
  QUORL_ASSIGN_OR_RETURN(PyRef params_object, get_attribute(generic, "__type_params__"));
  QUORL_ASSIGN_OR_RETURN(PyRef params, checked_call(PySequence_List(params_object.get())));
  Bindings bindings;
  // Pairs by position up to the shorter list. A parameter left without an argument stays unbound
  // and is refused if the value uses it; surplus arguments are ignored.
  const size_t pairs = std::min(static_cast<size_t>(PyList_Size(params.get())), arguments.size());
  for (size_t i = 0; i < pairs; ++i) {
    bindings.push_back(
        {PyRef::borrow(PyList_GetItem(params.get(), static_cast<Py_ssize_t>(i))), arguments[i]});
  }
  return bindings;
}

// The caller must fill the empty row once its children are compiled. Until then its number can
// already be used by nodes that refer back to it.
NodeIndex AnnotationCompiler::reserve_row() {
  rows_.emplace_back();
  return static_cast<NodeIndex>(rows_.size() - 1);
}

// Appending can move the rows, so callers hold indexes across this call, not references.
NodeIndex AnnotationCompiler::add_row(SchemaNode node) {
  rows_.emplace_back(std::move(node));
  return static_cast<NodeIndex>(rows_.size() - 1);
}

std::optional<NodeIndex> AnnotationCompiler::memo_row(
    PyObject* object, const std::vector<NodeIndex>& arguments) const {
  for (const MemoEntry& entry : memo_) {
    // Arguments match by row number, not by shape. Inside `Tree[T]` a nested `Tree[T]` finds the
    // same entry because T keeps its row, but `Tree[int]` written twice gets two int rows and so
    // two entries.
    if (entry.object.get() == object && entry.arguments == arguments) return entry.row;
  }
  return std::nullopt;
}

void AnnotationCompiler::remember(PyObject* object, std::vector<NodeIndex> arguments,
                                  NodeIndex row) {
  // The entry holds a reference to the object, so its address cannot pass to another object and
  // give a false match.
  memo_.push_back({PyRef::borrow(object), std::move(arguments), row});
}

uint32_t AnnotationCompiler::add_class(PyObject* cls) {
  classes_.push_back(PyRef::borrow(cls));
  return static_cast<uint32_t>(classes_.size() - 1);
}

Failure<SchemaFault> AnnotationCompiler::refusal(std::string message) const {
  // The path is joined with dots, so the parts "a" and "b" put "a.b" into the message; with no
  // path the message stands alone.
  if (path_.empty()) return {SchemaFault::schema(std::move(message))};
  return {SchemaFault::schema(prefix_error(fmt::format("{}", fmt::join(path_, ".")),
                                           std::move(message)))};
}

}  // namespace quorl::py
