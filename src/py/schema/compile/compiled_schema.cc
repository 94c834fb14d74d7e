// The entry into compilation: typing names, the compiler, the finished IR,
// and what the writer and reader keep at hand.
#include "py/schema/compile/compiled_schema.h"

#include "core/msgpack/msg_writer.h"
#include "py/schema/compile/annotation_compiler.h"
#include "py/schema/values/instance_fields.h"
#include "py/system/module_types.h"
#include "py/schema/schema_calls.h"
#include "py/schema/compile/typing_names.h"

namespace quorl::py {
namespace {

std::string msgpack_str(std::string_view text) {
  MsgWriter writer;
  writer.write_str(text);
  // The bytes are copied into a string because the local writer ends with the call.
  return std::string(as_text(writer.view()));
}

SchemaResult<PyRef> interned(std::string_view text) {
  QUORL_ASSIGN_OR_RETURN(PyRef name, make_text(text));
  PyObject* object = name.release();
  // Interning may put another object in place of this one and moves the reference along, so the
  // PyRef gives up its hold before the call and takes the resulting pointer after it.
  PyUnicode_InternInPlace(&object);
  return PyRef::steal(object);
}

// Entry i of names, keys, scalars and all_names belongs to field i of the node. schema.classes and
// schema.ir must be filled before the call.
SchemaResult<DataclassLayout> layout_of(const CompiledSchema& schema, const DataclassNode& node) {
  PyObject* cls = schema.class_at(node.class_index);
  DataclassLayout layout;
  layout.tag = msgpack_str(node.name);
  QUORL_ASSIGN_OR_RETURN(layout.all_names, checked_call(PyTuple_New(
                                               static_cast<Py_ssize_t>(node.fields.size()))));
  for (size_t i = 0; i < node.fields.size(); ++i) {
    QUORL_ASSIGN_OR_RETURN(PyRef name, interned(node.fields[i].name));
    // PyTuple_SetItem takes over the reference it is given, so the tuple gets a clone and the
    // original can move into names.
    PyTuple_SetItem(layout.all_names.get(), static_cast<Py_ssize_t>(i), name.clone().release());
    layout.names.push_back(std::move(name));
    layout.keys.push_back(msgpack_str(node.fields[i].name));
    const auto* scalar = std::get_if<ScalarNode>(&schema.ir.nodes[node.fields[i].child]);
    layout.scalars.push_back(scalar != nullptr ? std::optional(scalar->cls) : std::nullopt);
  }
  layout.direct_init = plan_direct_init(cls, node, layout.names);
  layout.reads_dict = reads_instance_dict(cls, layout.names);
  return layout;
}

// Rows that are no dataclass keep 0, which is also the index of the first layout, so an entry of
// layout_of means something only for a dataclass row. Rows of scalar, dataclass, scalar, dataclass
// give 0, 0, 0, 1.
SchemaStatus add_layouts(CompiledSchema& schema) {
  const std::vector<SchemaNode>& nodes = schema.ir.nodes;
  schema.layout_of.assign(nodes.size(), 0);
  for (size_t row = 0; row < nodes.size(); ++row) {
    const DataclassNode* node = std::get_if<DataclassNode>(&nodes[row]);
    // get_if matches the exact alternative, so the tagged kind is asked for separately, though its
    // pointer converts to a DataclassNode pointer.
    if (node == nullptr) node = std::get_if<TaggedDataclassNode>(&nodes[row]);
    if (node == nullptr) continue;
    QUORL_ASSIGN_OR_RETURN(DataclassLayout layout, layout_of(schema, *node));
    schema.layout_of[row] = static_cast<uint32_t>(schema.layouts.size());
    schema.layouts.push_back(std::move(layout));
  }
  return {};
}

}  // namespace

SchemaResult<CompiledSchema> compile_schema(PyObject* annotation, bool canonical) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * ref_class, from_py(ref_type.get()));
  QUORL_ASSIGN_OR_RETURN(TypingNames names,
                         typing_names(reinterpret_cast<PyObject*>(ref_class)));
  return finish_compile(names, annotation, canonical);
}

SchemaResult<CompiledSchema> finish_compile(const TypingNames& names, PyObject* annotation,
                                            bool canonical) {
  AnnotationCompiler compiler(names, canonical);
  QUORL_ASSIGN_OR_RETURN(NodeIndex root, compiler.compile(annotation, {}));
  std::vector<SchemaNode> nodes;
  nodes.reserve(compiler.rows().size());
  for (std::optional<SchemaNode>& row : compiler.rows()) {
    // A successful compile leaves no row merely reserved; the test keeps an empty optional from
    // being dereferenced below.
    if (!row) return fail(SchemaFault::schema(kRecursiveType));
    nodes.push_back(std::move(*row));
  }
  Result<SchemaIr, std::string> ir = finish_ir(std::move(nodes), root);
  if (!ir.ok()) return fail(SchemaFault::schema(std::move(ir).error()));

  QUORL_ASSIGN_OR_RETURN(PyRef datetime_module, checked_call(PyImport_ImportModule("datetime")));
  QUORL_ASSIGN_OR_RETURN(PyRef utc, get_attribute(datetime_module.get(), "UTC"));
  // tzinfo goes by keyword because hour to microsecond stand before it among the positional
  // arguments. It makes the epoch aware, and Python refuses to subtract a naive datetime from an
  // aware one.
  PyRef epoch_keywords = PyRef::steal(Py_BuildValue("{s:O}", "tzinfo", utc.get()));
  if (!epoch_keywords) return python_fault();
  PyRef epoch_args = PyRef::steal(Py_BuildValue("(iii)", 1970, 1, 1));
  if (!epoch_args) return python_fault();
  CompiledSchema schema;
  QUORL_ASSIGN_OR_RETURN(schema.epoch, checked_call(PyObject_Call(
                                           names.datetime.get(), epoch_args.get(),
                                           epoch_keywords.get())));
  QUORL_ASSIGN_OR_RETURN(schema.timezone, get_attribute(datetime_module.get(), "timezone"));
  schema.ir = std::move(ir).value();
  // The lists move whole and in order, so the indexes that nodes hold into them stay right.
  schema.classes = std::move(compiler.classes());
  schema.hooks = std::move(compiler.hooks());
  schema.datetime = names.datetime.clone();
  schema.date = names.date.clone();
  schema.time = names.time.clone();
  schema.timedelta = names.timedelta.clone();
  schema.decimal = names.decimal.clone();
  schema.uuid = names.uuid.clone();
  schema.mapping = names.mapping.clone();
  // Comes last because each layout looks up its class in schema.classes and its child rows in
  // schema.ir.
  QUORL_TRY(add_layouts(schema));
  return schema;
}

}  // namespace quorl::py
