/*
 * Carries a message either as bytes or as the sender's Python object, turning the object into
 * bytes the first time a reader or the node needs them.
 */
#include "py/delivery/letters.h"

#include "py/schema/schema_object.h"
#include "py/schema/values/value_reader.h"
#include "py/schema/values/value_writer.h"

namespace quorl::py {

Letter take_letter(command::Deliver& deliver) {
  Letter letter{std::move(deliver.message), std::move(deliver.chain)};
  letter.sent = deliver.sent;
  letter.set_sender(std::move(deliver.sender));
  return letter;
}

Letter handed_letter(PyObject* value, PyObject* schema, NodeIndex row) {
  Letter letter;
  letter.value = PyRef::borrow(value);
  letter.value_schema = PyRef::borrow(schema);
  letter.value_row = row;
  return letter;
}

PyResult<const Bytes*> letter_bytes(Letter& letter) {
  if (letter.value) {
    QUORL_ASSIGN_OR_RETURN(Bytes written,
                           raise_on_fault(encode_row(*compiled_schema_of(letter.value_schema.get()),
                                                     letter.value_row, letter.value.get())));
    // Reached only once encoding succeeded, so a failed write leaves the value and its schema in
    // the letter.
    letter.set_message(std::move(written));
    letter.value.reset();
    letter.value_schema.reset();
  }
  return &letter.message();
}

PyResult<PyRef> read_letter(Letter& letter, PyObject* schema, NodeIndex row,
                            const std::shared_ptr<SystemRecord>& system) {
  // Schemas are compared by identity: an equal but separate Schema object takes the byte path,
  // which also gives up the value, so later reads decode too.
  if (letter.value && letter.value_schema.get() == schema && letter.value_row == row) {
    return letter.value.clone();
  }
  QUORL_ASSIGN_OR_RETURN(const Bytes* message, letter_bytes(letter));
  return raise_on_fault(decode_with_schema(schema, row, *message, system));
}

}  // namespace quorl::py
