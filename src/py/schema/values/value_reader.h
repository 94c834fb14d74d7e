// The value reader: one msgpack value as a Python value, under one row of a
// compiled schema.
//
// It refuses what does not fit with a message that names the expected type
// and what arrived, never reads past the payload, and bounds how deep a
// payload may nest. Refs it reads are bound to the system given, so that a
// ref received in a message can be told and asked at once.
#pragma once

#include <memory>
#include <span>

#include "core/msgpack/msg_reader.h"
#include "py/schema/compile/compiled_schema.h"

namespace quorl::py {

class SystemRecord;

struct ReadContext {
  ReadContext(PyObject* schema_object, const CompiledSchema& schema,
              const std::shared_ptr<SystemRecord>& system)
      : schema_object(schema_object), schema(schema), system(system) {}

  PyObject* schema_object;  // the Schema read with, which refs made here hold
  const CompiledSchema& schema;
  // May be empty; the caller's, which outlives the read: refs made here
  // take references of their own.
  const std::shared_ptr<SystemRecord>& system;
};

SchemaResult<PyRef> load_value(ReadContext& context, NodeIndex row, MsgReader& reader);

// The one value of a whole payload: bytes after it are refused with "the
// payload holds more than one value".
SchemaResult<PyRef> decode_with_schema(PyObject* schema_object, NodeIndex row, ByteView payload,
                                       const std::shared_ptr<SystemRecord>& system);

// The instance of the dataclass at `row` from one value per field (NULL
// for a field without one, which then takes its default): the class called
// with the keywords, or its DirectInit replayed when it has one.
SchemaResult<PyRef> build_dataclass(const CompiledSchema& schema, NodeIndex row,
                                    std::span<PyObject* const> slots);

}  // namespace quorl::py
