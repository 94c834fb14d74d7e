/*
 * Turns a key's pages into the Python value that its State answers, then starts the key. Both
 * public loads run load_pages, which marks the key loaded, settles whether it runs at all and as
 * which type, and has read_state decode the pages. The value has to be in the activation's fields
 * before begin_key, because the body may read it at once. An error on the way returns before the
 * key is begun.
 */
#include "py/activation/state_load.h"

#include <vector>

#include "py/activation/activation.h"
#include "py/activation/activation_end.h"
#include "py/activation/activation_start.h"
#include "py/activation/behavior_change.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

ByteView view_of(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

SchemaResult<PyRef> read_fields(PyObject* schema_object, const CompiledSchema& schema,
                                const DataclassNode& root, const PageMap& pages,
                                const std::shared_ptr<SystemRecord>& system) {
  // One slot for each field, in the order of the schema. A field without a page leaves its slot
  // null for build_dataclass to settle, and a page that matches no field is not looked at.
  std::vector<PyRef> values(root.fields.size());
  for (size_t i = 0; i < root.fields.size(); ++i) {
    const FieldEntry& field = root.fields[i];
    auto page = pages.find(field.name);
    if (page == pages.end()) continue;
    SchemaResult<PyRef> value =
        decode_with_schema(schema_object, field.child, view_of(page->second), system);
    if (!value.ok()) {
      SchemaFault fault = std::move(value).error();
      // Only schema faults get the field's name in front, as in "count: ..." for a field `count`;
      // other errors pass through unchanged.
      if (fault.is_schema()) fault.message = prefix_error(field.name, std::move(fault.message));
      return fail(std::move(fault));
    }
    values[i] = std::move(value).value();
  }
  // These are bare pointers into `values`, which must stay alive until build_dataclass has
  // returned.
  std::vector<PyObject*> slots;
  slots.reserve(values.size());
  for (const PyRef& value : values) slots.push_back(value.get());
  return build_dataclass(schema, schema.ir.value_root, slots);
}

}  // namespace

PyResult<PyRef> read_state(const ActorType& type, const PageMap& pages,
                           const std::shared_ptr<SystemRecord>& system) {
  PyObject* schema_object = type.state_schema.get();
  const CompiledSchema& schema = *compiled_schema_of(schema_object);
  const NodeIndex root = schema.ir.value_root;
  if (const auto* dataclass = std::get_if<DataclassNode>(&schema.ir.nodes[root])) {
    return raise_on_fault(read_fields(schema_object, schema, *dataclass, pages, system));
  }
  auto page = pages.find(kStatePage);
  if (page == pages.end()) return raise_schema_fault(SchemaFault::schema("missing page '.'"));
  return raise_on_fault(decode_with_schema(schema_object, root, view_of(page->second), system));
}

namespace {

PyStatus load_pages(PyObject* activation_object, bool follow_behavior) {
  ActivationRecord& activation = activation_of(activation_object);
  // A key that reads nothing more ends before its state is read. One of a
  // leaving system still begins: its body reads what was queued for it
  // before its reads end.
  const Phase phase = activation.fields.with([](ActivationFields& fields) {
    // The flag is set and the phase read in one step, so the decision below rests on the phase the
    // key had when it became loaded.
    fields.loaded = true;
    return fields.phase;
  });
  if (reads_in(phase) == Reads::kNone) return end_without_run(activation_object, phase);
  // Type and pages are copied out, so decoding runs outside `with` and on pages that a later write
  // can't change.
  auto [type, pages] = activation.fields.with([](ActivationFields& fields) {
    return std::pair(fields.actor_type, fields.written_pages);
  });
  // A native key's pages are its collection's own, which reads them itself.
  if (type->behavior) return begin_key(activation_object);
  if (follow_behavior) {
    const std::string behavior = behavior_of_pages(pages, activation.actor);
    // The key is handed over before its state is read, because these pages belong to the other
    // type and need not fit this one's schema.
    if (behavior != type->name) return apply_behavior(activation_object, behavior);
  }
  QUORL_ASSIGN_OR_RETURN(PyRef value, read_state(*type, pages, activation.system));
  // The old value is swapped out rather than overwritten, so it is dropped outside `with`, when
  // this function ends.
  PyRef replaced = activation.fields.with(
      [&](ActivationFields& fields) { return std::exchange(fields.state_value, std::move(value)); });
  return begin_key(activation_object);
}

}  // namespace

PyStatus load_state_pages(PyObject* activation_object) { return load_pages(activation_object, true); }

PyStatus load_state_as_running(PyObject* activation_object) {
  return load_pages(activation_object, false);
}

}  // namespace quorl::py
