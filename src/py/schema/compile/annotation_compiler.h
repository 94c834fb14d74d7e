// AnnotationCompiler: one compilation of a Python annotation into the rows
// of a schema.
//
// Every annotation is matched against the TypingNames through get_origin
// and get_args. Each refusal names where it lies by a field path: the root
// dataclass's __qualname__, then the field names. A row is reserved before
// what it stands for is compiled and entered into the memo, so a type met
// again while it is still being compiled (a recursive type) gets that row;
// aliases left between rows are resolved when the IR is finished.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/actor/schema_ir.h"
#include "py/schema/compile/compiled_schema.h"
#include "py/schema/depth_guard.h"
#include "py/schema/schema_fault.h"
#include "py/schema/compile/typing_names.h"

namespace quorl::py {

// The refusal of a type that stands only for itself: an alias whose value
// is the alias, or a union that holds itself, with no container or
// dataclass between.
inline constexpr char kRecursiveType[] =
    "a recursive type refers to itself outside of a container or dataclass";

// A type variable and the row of the type it stands for.
struct TypeBinding {
  PyRef variable;
  NodeIndex row;
};
using Bindings = std::vector<TypeBinding>;

class AnnotationCompiler {
 public:
  AnnotationCompiler(const TypingNames& names, bool canonical)
      : names_(names), canonical_(canonical) {}

  // The row that stands for `annotation`.
  SchemaResult<NodeIndex> compile(PyObject* annotation, const Bindings& bindings);

  // The rows made, none reserved any more once compile succeeded.
  std::vector<std::optional<SchemaNode>>& rows() { return rows_; }
  std::vector<PyRef>& classes() { return classes_; }
  std::vector<OpaqueHooks>& hooks() { return hooks_; }

 private:
  struct MemoEntry {
    PyRef object;
    std::vector<NodeIndex> arguments;
    NodeIndex row;
  };

  // Annotation levels a compilation descends at most: deeper, the
  // annotation expands without end (an alias or generic dataclass that
  // applies itself to ever new arguments). The walks of union alternatives
  // and of base classes count in the same levels.
  static constexpr int kMaxDepth = 300;

  // One more level of this thread's compilations, and the error of one too
  // many.
  static DepthGuard level();
  static Failure<SchemaFault> too_deep();

  // annotation_compiler.cc
  SchemaResult<NodeIndex> dispatch(PyObject* annotation, const Bindings& bindings);
  // The row of `alias` applied to the rows `arguments`, its value compiled
  // with `bindings`.
  SchemaResult<NodeIndex> compile_alias(PyObject* alias, std::vector<NodeIndex> arguments,
                                        const Bindings& bindings);
  SchemaResult<NodeIndex> compile_alias_application(PyObject* alias, PyObject* args,
                                                    const Bindings& bindings);
  SchemaResult<NodeIndex> compile_annotated(PyObject* annotation, PyObject* args,
                                            const Bindings& bindings);
  std::optional<SchemaNode> primitive_node(PyObject* annotation) const;
  std::optional<NodeIndex> path_class(PyObject* annotation);
  SchemaResult<std::optional<std::vector<std::string>>> enum_members(PyObject* annotation);
  SchemaResult<NodeIndex> compile_enum(PyObject* cls, std::vector<std::string> members);
  SchemaResult<NodeIndex> compile_literal(PyObject* annotation, PyObject* args);
  SchemaResult<std::optional<NodeIndex>> compile_container(PyObject* origin, PyObject* args,
                                                           const Bindings& bindings);
  SchemaResult<NodeIndex> refuse(PyObject* annotation, PyObject* origin, PyObject* args);

  // dataclass_compiler.cc
  SchemaResult<PyObject*> dataclass_of(PyObject* annotation);
  SchemaResult<NodeIndex> compile_dataclass(PyObject* cls, std::vector<NodeIndex> arguments);
  // `chain`: the classes whose bases are being walked, outermost first.
  SchemaStatus bind_base_params(PyObject* cls, Bindings& bindings, std::vector<PyObject*>& chain);

  // union_compiler.cc
  SchemaResult<NodeIndex> compile_union(PyObject* annotation, const Bindings& bindings);
  SchemaStatus flatten_union(PyObject* annotation, std::vector<PyRef>& alternatives,
                             std::vector<PyObject*>& chain);
  SchemaResult<PyRef> strip_annotated(PyObject* annotation);
  uint8_t first_class_mask(NodeIndex row) const;

  // Shared helpers.
  // The row of each item of the tuple `args`, in order.
  SchemaResult<std::vector<NodeIndex>> compile_each(PyObject* args, const Bindings& bindings);
  // The type parameters of `generic` bound, in order, to the rows of its
  // arguments.
  static SchemaResult<Bindings> type_param_bindings(PyObject* generic,
                                                    const std::vector<NodeIndex>& arguments);
  NodeIndex reserve_row();
  NodeIndex add_row(SchemaNode node);
  std::optional<NodeIndex> memo_row(PyObject* object, const std::vector<NodeIndex>& arguments) const;
  void remember(PyObject* object, std::vector<NodeIndex> arguments, NodeIndex row);
  uint32_t add_class(PyObject* cls);
  // The Schema fault of `message` under the field path in force.
  Failure<SchemaFault> refusal(std::string message) const;

  const TypingNames& names_;
  const bool canonical_;
  std::vector<std::optional<SchemaNode>> rows_;
  std::vector<PyRef> classes_;
  std::vector<OpaqueHooks> hooks_;
  std::vector<MemoEntry> memo_;
  std::vector<std::string> path_;
};

}  // namespace quorl::py
