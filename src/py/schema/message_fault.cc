/*
 * Encodes a message under a schema row and raises a Python error when that fails. The type of the
 * message is tested only after a failure, so a message that encodes pays nothing for the longer
 * error text.
 */
#include "py/schema/message_fault.h"

#include <string>

#include "py/schema/compile/row_words.h"
#include "py/schema/values/value_writer.h"

namespace quorl::py {

Failure<PyErrorSet> raise_message_fault(std::string_view actor, const CompiledSchema& schema,
                                        NodeIndex row, PyObject* message, SchemaFault fault) {
  if (fault.is_schema()) {
    // If this test or the words below fail, that new fault is raised in place of the original one.
    SchemaResult<bool> takes = row_takes(schema, row, message);
    if (!takes.ok()) return raise_schema_fault(std::move(takes).error());
    if (!takes.value()) {
      SchemaResult<std::string> reads = row_words(schema, row);
      if (!reads.ok()) return raise_schema_fault(std::move(reads).error());
      fault.message = fmt::format("{}: {} reads {}", fault.message, actor, reads.value());
    }
  }
  return raise_schema_fault(std::move(fault));
}

PyResult<Bytes> encode_message(std::string_view actor, const CompiledSchema& schema,
                               NodeIndex row, PyObject* message) {
  SchemaResult<Bytes> written = encode_row(schema, row, message);
  if (!written.ok()) {
    return raise_message_fault(actor, schema, row, message, std::move(written).error());
  }
  return std::move(written).value();
}

}  // namespace quorl::py
