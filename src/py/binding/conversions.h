// Python values as native ones, with errors that name the argument.
//
// Each read_* takes the name of the argument or option the value came from,
// as the caller's messages should show it, and fails with TypeError for a
// value of the wrong type or OverflowError for an integer out of range:
//   read_u64("threads", "4")  ->  TypeError "threads must be an int, not str"
//   read_u64("threads", -1)   ->  OverflowError "threads is -1, which is not an unsigned 64-bit integer"
#pragma once

#include <cstdint>
#include <string>

#include "core/base/bytes.h"
#include "py/binding/py_result.h"
#include "py/binding/python.h"

namespace quorl::py {

// An int, or any object with __index__.
PyResult<uint64_t> read_u64(const char* name, PyObject* value);
PyResult<uint32_t> read_u32(const char* name, PyObject* value);
// Only True or False: a truthy value is not a flag.
PyResult<bool> read_bool(const char* name, PyObject* value);
// bytes, a bytearray or a sequence of ints from 0 to 255, never a str:
// TypeError "{name} must be bytes or a sequence of ints, not {type}".
PyResult<Bytes> read_bytes(const char* name, PyObject* value);
// A str (or subclass), as UTF-8; a lone surrogate is the codec's error.
PyResult<std::string> read_text(const char* name, PyObject* value);
// Only that `value` is a str (or subclass), whatever code points it holds:
// for a text that is compared, not encoded.
PyStatus check_text(const char* name, PyObject* value);

// The UTF-8 of a str for a message: never fails, unencodable code points
// are written as backslash escapes.
std::string text_of(PyObject* text);
// The name of an object's type, for messages.
std::string type_name(PyObject* object);
// str(object) and repr(object) as text for messages.
PyResult<std::string> str_text(PyObject* object);
PyResult<std::string> repr_text(PyObject* object);
// str(object) for a report that cannot fail: "<unprintable {type} object>"
// when str raises, its exception cleared.
std::string printable_text(PyObject* object);

// `module.name`, importing the module when needed.
PyResult<PyRef> import_attribute(const char* module, const char* name);

// `object.name`: a new reference, or the AttributeError of the lookup.
PyResult<PyRef> attribute(PyObject* object, const char* name);

// A new str from UTF-8 text.
PyResult<PyRef> new_text(std::string_view text);

// Whether `callable` is a function or a method written with plain `def`,
// whose call gives no awaitable: neither `async def` (a coroutine or an
// async generator) nor marked with inspect.markcoroutinefunction. A
// callable of another kind (a partial, an object with an async __call__)
// is not judged, and gives false.
PyResult<bool> is_plain_function(PyObject* callable);

// inspect.isawaitable(value): a coroutine, a future, a generator-based
// coroutine or an object with __await__.
PyResult<bool> is_awaitable(PyObject* value);

}  // namespace quorl::py
