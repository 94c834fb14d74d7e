// CompiledSchema: a compiled annotation, what a Schema object holds.
//
// Besides the IR it keeps the Python objects its rows name by index (the
// classes of paths, enums and dataclasses, the hooks of opaque values), the
// standard classes the writer and reader test and build values with, and,
// for every dataclass row, the field names as interned str objects and as
// ready msgpack keys, so that writing and reading never make a name again,
// and what the class was found to allow when the schema was compiled.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/actor/schema_ir.h"
#include "py/schema/values/direct_init.h"
#include "py/binding/py_ref.h"
#include "py/schema/schema_fault.h"

namespace quorl::py {

struct OpaqueHooks {
  PyRef encode;
  PyRef decode;
};

// What writing and reading a dataclass row needs of its fields.
struct DataclassLayout {
  std::vector<PyRef> names;        // interned field names, in declaration order
  std::vector<std::string> keys;   // each field name as a msgpack str
  std::string tag;                 // the dataclass's name as a msgpack str
  PyRef all_names;                 // the tuple of every field name: the keywords of a full call
  // For each field, the class of its row when the row is a ScalarNode: its
  // plain values are written and read in place (plain_scalars.h).
  std::vector<std::optional<MsgClass>> scalars;
  std::optional<DirectInit> direct_init;  // set when the reader may skip calling the class
  bool reads_dict = false;  // instances of exactly the class: fields from their __dict__
};

struct CompiledSchema {
  SchemaIr ir;
  std::vector<PyRef> classes;
  std::vector<OpaqueHooks> hooks;
  PyRef datetime, date, time, timedelta, decimal, uuid, mapping, timezone;
  PyRef epoch;  // 1970-01-01 00:00 in UTC

  // One per row: the index of its layout in `layouts`, for dataclass rows.
  std::vector<uint32_t> layout_of;
  std::vector<DataclassLayout> layouts;

  const DataclassLayout& layout(NodeIndex row) const { return layouts[layout_of[row]]; }
  PyObject* class_at(uint32_t index) const { return classes[index].get(); }
};

// `annotation` compiled from an empty context; `canonical` orders the items
// of sets and mappings by their bytes.
SchemaResult<CompiledSchema> compile_schema(PyObject* annotation, bool canonical);

struct TypingNames;

// The compilation of `annotation` with names already looked up.
SchemaResult<CompiledSchema> finish_compile(const TypingNames& names, PyObject* annotation,
                                            bool canonical);

}  // namespace quorl::py
