/*
 * Makes the module's exception types on demand from a static table, and builds or raises instances
 * of them. The value of an ErrorType indexes both the table and the cache of made types. Raising
 * goes through new_error, which gets its class from error_type, so a type comes into being at its
 * first use; error_type_name reads the table alone and makes nothing.
 */
#include "py/binding/errors.h"

#include <array>

namespace quorl::py {
namespace {

struct ErrorTypeSpec {
  const char* dotted_name;
  // The address of the PyExc_ variable, not its value: the interpreter fills that variable at run
  // time, so a constexpr table can hold only where it lies. error_type reads it when the type is
  // made.
  PyObject** base;
  const char* doc;
};

// The rows follow the order of ErrorType: kMailboxFull is 3, and kSpecs[3] is _quorl.MailboxFull.
// A new enumerator needs its row at the same position, or errors are raised under another type's
// name.
constexpr std::array<ErrorTypeSpec, 10> kSpecs = {{
    {"_quorl.SchemaError", &PyExc_TypeError,
     "A state or message type cannot be serialized. The message names the path of the field."},
    {"_quorl.NotStarted", &PyExc_Exception,
     "`ask` to a key that does not exist, of a type without a default `initial`."},
    {"_quorl.UnknownActor", &PyExc_Exception,
     "The node that owns the key does not have the actor type: it runs a version of the code "
     "without it.\n\nMembers of a cluster run the same code, so this lasts as long as a deploy "
     "that brings the type in."},
    {"_quorl.MailboxFull", &PyExc_Exception,
     "`ask` to an activation whose bounded mailbox is full, of a type that refuses "
     "(`on_full=\"refuse\"`)."},
    {"_quorl.Unavailable", &PyExc_Exception,
     "The owner is unreachable, replicas are insufficient, or the owner is changing.\n\nThe "
     "message may or may not have been processed."},
    {"_quorl.Refused", &PyExc_Exception,
     "The node or client could not join the cluster: different cluster name, limits, or "
     "protocol version."},
    {"_quorl.MessageTooLarge", &PyExc_ValueError,
     "A message, an initial state or an answer is larger than `Limits.message`, the most one "
     "message between two nodes carries.\n\nNothing of it was sent. It is refused wherever the "
     "key is, on the node that owns it too. A write of a state (`state.set`, `state.update`, "
     "`become`) raises it when a field has a name that leaves no room in a message for its "
     "data; a larger value is not refused, it travels across as many messages as it takes."},
    {"_quorl.ReentrancyError", &PyExc_Exception,
     "`ask` to a key whose body is waiting, down the chain of asks this one belongs to, for its "
     "answer: the key would never read the message. The message names the cycle.\n\nRaised at "
     "once, where waiting would end only at the deadline."},
    {"_quorl.ActorFailed", &PyExc_Exception,
     "The body raised while processing the message of an `ask`.\n\nThe exception may have "
     "happened on another node, so only its class name and text are kept."},
    {"_quorl.Fencing", &PyExc_Exception,
     "Another owner took the key. It never reaches the body: the activation ends on it."},
}};

// Filled under the interpreter lock; the module loads in one interpreter.
std::array<PyObject*, kSpecs.size()> made_types{};

}  // namespace

PyResult<PyObject*> error_type(ErrorType type) {
  auto index = static_cast<size_t>(type);
  if (made_types[index] != nullptr) return made_types[index];
  const ErrorTypeSpec& spec = kSpecs[index];
  PyObject* made = PyErr_NewExceptionWithDoc(spec.dotted_name, spec.doc, *spec.base, nullptr);
  if (made == nullptr) {
    PyErr_Clear();
    return raise_error(PyExc_RuntimeError, "Failed to initialize new exception type.");
  }
  // Making the type may run Python code that made it first: that one stays.
  if (made_types[index] != nullptr) {
    // Keeping one class per error matters because `except` matches by class: an instance of a
    // second class with the same name would not be caught.
    Py_DECREF(made);
  } else {
    // The cache keeps the new reference and never releases it, which is what lets callers use the
    // returned pointer as borrowed.
    made_types[index] = made;
  }
  return made_types[index];
}

PyResult<PyRef> new_error(ErrorType type, std::string_view message) {
  QUORL_ASSIGN_OR_RETURN(PyObject * cls, error_type(type));
  // Malformed UTF-8 becomes U+FFFD, so a bad byte in the message does not put a decoding error in
  // place of the one being reported.
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  if (!text) return raised();
  return checked(PyObject_CallFunctionObjArgs(cls, text.get(), nullptr));
}

Failure<PyErrorSet> raise_module_error(ErrorType type, std::string_view message) {
  PyResult<PyRef> error = new_error(type, message);
  // When making the error failed, the exception of that failure is already pending, so raised() is
  // right on both paths.
  if (error.ok()) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.value().get())),
                    error.value().get());
  }
  return raised();
}

std::string_view error_type_name(ErrorType type) {
  std::string_view dotted = kSpecs[static_cast<size_t>(type)].dotted_name;
  // For "_quorl.SchemaError" the dot is at 6, so the view starts at 7 and reads "SchemaError". It
  // points into the table's literal and stays valid for the life of the process.
  return dotted.substr(dotted.find('.') + 1);
}

}  // namespace quorl::py
