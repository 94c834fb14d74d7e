// The value writer: a Python value as the msgpack form of one row of a
// compiled schema, checked on the way against the row.
//
// Items are written straight into the output, except where the array
// header must count them before they are known: the items of frozensets,
// mappings and tuple subclasses, which are gathered first (one buffer each
// when they are ordered canonically), and state pages. After a failure the
// output holds a partial value, which every caller drops.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/base/bytes.h"
#include "core/msgpack/msg_writer.h"
#include "core/actor/request_ref.h"
#include "py/schema/compile/compiled_schema.h"

namespace quorl::py {

// What one write carries through its recursion.
struct WriteContext {
  explicit WriteContext(const CompiledSchema& schema, const RequestRef* reply_target = nullptr)
      : schema(schema), reply_target(reply_target) {}

  const CompiledSchema& schema;
  // The reply target of an ask, written into the `reply_to` field of the
  // first dataclass written.
  const RequestRef* reply_target;
  // The row of the answer type, once the reply target was written.
  std::optional<NodeIndex> answer_row;
  bool used = false;  // the first dataclass has been written
};

// Levels a value may nest; deeper values raise RecursionError, so that a
// value that contains itself ends.
inline constexpr int kMaxValueDepth = 1000;

SchemaStatus dump_value(WriteContext& context, NodeIndex row, PyObject* value, MsgWriter& out);

// Whether `row` takes a value of the type of `value` at all: a union, when
// one of its alternatives is picked for it; an Opaque row, always; another
// row, when the value is of its type. A value it takes may still fail to be
// written, by one of its parts (a field, an item).
SchemaResult<bool> row_takes(const CompiledSchema& schema, NodeIndex row, PyObject* value);

// The bytes of one value under `row`, written without a reply target.
SchemaResult<Bytes> encode_row(const CompiledSchema& schema, NodeIndex row, PyObject* value);

// The same as a bytes object.
SchemaResult<PyRef> encode_row_object(const CompiledSchema& schema, NodeIndex row,
                                      PyObject* value);

// A state as pages, in name order: one per field of a dataclass value root,
// else the single page ".".
using Pages = std::map<std::string, Bytes>;
SchemaResult<Pages> encode_state_pages(const CompiledSchema& schema, PyObject* value);

}  // namespace quorl::py
