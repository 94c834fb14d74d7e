/*
 * Calls a Python store object's methods and turns what comes of each call into one StoreResult for
 * the caller's `answer`. invoke_store makes the call, checks that it gave an awaitable, bounds
 * that with asyncio's wait_for, and hangs a callback on the future that ensure_future returns.
 * When the future ends, on_store_done reads it and, for a load, decodes the pair it holds. An
 * exception from the store is taken off Python's error indicator by pending_failure and worded by
 * store_error_text, except one that asks the program to exit, which stays pending.
 */
#include "py/store/store_calls.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "core/replication/stored_state.h"
#include "py/binding/conversions.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"

namespace quorl::py {
namespace {

// Python copies the bytes, so the viewed buffer need not outlive the call.
PyResult<PyRef> bytes_object(ByteView bytes) {
  return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<Py_ssize_t>(bytes.size())));
}

PyResult<PyRef> version_object(const Stamp& stamp) { return bytes_object(store_version(stamp)); }

const char* method_name(StoreOp::Kind kind) {
  switch (kind) {
    case StoreOp::Kind::kLoad: return "load";
    case StoreOp::Kind::kSave: return "save";
    case StoreOp::Kind::kDrop: return "drop";
  }
  // A kind that matches no case would be named load, but call_store_method never asks for its
  // name: it raises SystemError instead.
  return "load";
}

// store.load(actor, key), store.save(actor, key, version, state) or
// store.drop(actor, key, version): what the method returned.
PyResult<PyRef> call_store_method(PyObject* store, std::string_view actor, std::string_view key,
                                  const StoreOp& op) {
  QUORL_ASSIGN_OR_RETURN(PyRef actor_text, new_text(actor));
  QUORL_ASSIGN_OR_RETURN(PyRef key_text, new_text(key));
  switch (op.kind) {
    case StoreOp::Kind::kLoad:
      return checked(
          PyObject_CallMethod(store, method_name(op.kind), "OO", actor_text.get(), key_text.get()));
    case StoreOp::Kind::kSave: {
      QUORL_ASSIGN_OR_RETURN(PyRef version, version_object(op.stamp));
      // Stays None when the op has no state, which is how the store is told of a deletion; the
      // key's version is still passed.
      PyRef state = PyRef::borrow(Py_None);
      if (op.state) {
        QUORL_ASSIGN_OR_RETURN(state, bytes_object(encode_stored_state(*op.state)));
      }
      return checked(PyObject_CallMethod(store, method_name(op.kind), "OOOO", actor_text.get(),
                                         key_text.get(), version.get(), state.get()));
    }
    case StoreOp::Kind::kDrop: {
      QUORL_ASSIGN_OR_RETURN(PyRef version, version_object(op.stamp));
      return checked(PyObject_CallMethod(store, method_name(op.kind), "OOO", actor_text.get(),
                                         key_text.get(), version.get()));
    }
  }
  return raise_error(PyExc_SystemError, "unknown store operation");
}

// The failure of a method whose call gave `returned`, which is no
// awaitable: None, True and False by name, anything else by its type.
StoreResult not_awaitable(StoreOp::Kind kind, PyObject* returned) {
  std::string what;
  if (returned == Py_None || returned == Py_True || returned == Py_False) {
    what = printable_text(returned);
  } else {
    const std::string type = type_name(returned);
    // Picks the article by the first letter only: a type named int reads "an int", one named dict
    // reads "a dict".
    const bool vowel =
        !type.empty() && std::string_view("aeiouAEIOU").find(type[0]) != std::string_view::npos;
    what = fmt::format("{} {}", vowel ? "an" : "a", type);
  }
  return fail(fmt::format("the store's {} returned {}, not an awaitable: define it with async def",
                          method_name(kind), what));
}

// The pending exception as a store failure, cleared.
StoreResult pending_failure(double timeout) {
  // Taking the exception passes its reference to us and empties the error indicator, which the
  // Python calls made for the text need.
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  return fail(store_error_text(exception.get(), timeout));
}

// The view points into the object itself, so it holds only while `bytes` lives. The caller checks
// the type first. Because a size is asked for, zero bytes inside the data are allowed.
ByteView bytes_view(PyObject* bytes) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes, &data, &size);
  return {reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(size)};
}

// What a load answered: None, or a (version, state or None) pair.
StoreResult read_load_answer(PyObject* answer) {
  if (answer == Py_None) return LoadedState::nothing();
  if (PyTuple_Check(answer) && PyTuple_Size(answer) == 2) {
    // Both items are borrowed from the tuple, which on_store_done keeps alive until the decoding
    // is over.
    PyObject* version = PyTuple_GetItem(answer, 0);
    PyObject* state = PyTuple_GetItem(answer, 1);
    if (PyBytes_Check(version) && (state == Py_None || PyBytes_Check(state))) {
      // Left empty for None, which is not the same as b"": that gives a record that is present and
      // has length zero.
      std::optional<ByteView> record;
      if (state != Py_None) record = bytes_view(state);
      MsgResult<LoadedState> loaded = decode_stored_state(bytes_view(version), record);
      if (loaded.ok()) return std::move(loaded).value();
      return fail(fmt::format("load answered a record this version of quorl cannot read: {}",
                              loaded.error()));
    }
  }
  return fail(fmt::format(
      "load answered {}, which is neither None nor a (version: bytes, state: bytes | None) pair",
      printable_text(answer)));
}

// Runs once the future has ended. An error it holds, a time-out or cancellation included, becomes
// a failure text. What a save or drop returned is ignored, and its success is reported as an empty
// LoadedState.
PyStatus on_store_done(PyObject* future, StoreAnswer& answer, double timeout, bool load) {
  PyResult<PyRef> result = future_result(future);
  if (!result.ok()) return answer(pending_failure(timeout));
  if (!load) return answer(LoadedState::nothing());
  return answer(read_load_answer(result.value().get()));
}

// asyncio's wait_for and ensure_future.
struct BoundingCalls {
  PyRef wait_for;
  PyRef ensure_future;
};

// Looked up for each store call. An import that fails leaves its exception pending, and
// invoke_store returns it without calling `answer`.
PyResult<BoundingCalls> bounding_calls() {
  QUORL_ASSIGN_OR_RETURN(PyRef wait_for, import_attribute("asyncio", "wait_for"));
  QUORL_ASSIGN_OR_RETURN(PyRef ensure_future, import_attribute("asyncio", "ensure_future"));
  return BoundingCalls{std::move(wait_for), std::move(ensure_future)};
}

// The future of wait_for(awaitable, timeout), or the failure of making it.
PyResult<PyRef> bounded_future(const BoundingCalls& calls, PyObject* awaitable, double timeout) {
  QUORL_ASSIGN_OR_RETURN(PyRef seconds, checked(PyFloat_FromDouble(timeout)));
  // Calling wait_for only makes a coroutine; nothing in it runs until ensure_future puts it on the
  // loop as a task.
  QUORL_ASSIGN_OR_RETURN(PyRef waiting,
                         checked(PyObject_CallFunctionObjArgs(calls.wait_for.get(), awaitable,
                                                              seconds.get(), nullptr)));
  PyResult<PyRef> future =
      checked(PyObject_CallFunctionObjArgs(calls.ensure_future.get(), waiting.get(), nullptr));
  if (!future.ok()) {
    // A coroutine that will never run is closed, so that it is not
    // reported as never awaited.
    PyRef exception = PyRef::steal(PyErr_GetRaisedException());
    // The first exception is set aside while close runs, as Python code must not be called with an
    // error set. An error from close itself is dropped and the first one put back.
    PyRef closed = PyRef::steal(PyObject_CallMethod(waiting.get(), "close", nullptr));
    PyErr_Clear();
    PyErr_SetRaisedException(exception.release());
  }
  return future;
}

}  // namespace

PyStatus invoke_store(PyObject* store, std::string_view actor, std::string_view key,
                      const StoreOp& op, double timeout, StoreAnswer answer) {
  PyResult<PyRef> awaitable = call_store_method(store, actor, key, op);
  if (!awaitable.ok()) {
    // Tested before pending_failure, which would clear the exception: a request to exit has to
    // stay pending for the caller.
    if (exit_requested()) return raised();
    return answer(pending_failure(timeout));
  }
  QUORL_ASSIGN_OR_RETURN(bool waits, is_awaitable(awaitable.value().get()));
  if (!waits) return answer(not_awaitable(op.kind, awaitable.value().get()));
  QUORL_ASSIGN_OR_RETURN(BoundingCalls calls, bounding_calls());
  PyResult<PyRef> future = bounded_future(calls, awaitable.value().get(), timeout);
  if (!future.ok()) {
    if (exit_requested()) return raised();
    return answer(pending_failure(timeout));
  }
  // The callback outlives this call, so it owns `answer` and copies the time-out and the one fact
  // it needs of `op`, which is only a reference here.
  return add_done_callback_with(
      future.value().get(),
      [answer = std::move(answer), timeout,
       load = op.kind == StoreOp::Kind::kLoad](PyObject* args) mutable -> PyStatus {
        // The loop calls a done callback with the future as its only argument.
        return on_store_done(PyTuple_GetItem(args, 0), answer, timeout, load);
      });
}

std::string store_error_text(PyObject* exception, double timeout) {
  // A TimeoutError that the store raises on its own matches too and is worded the same way.
  if (PyErr_GivenExceptionMatches(exception, PyExc_TimeoutError)) {
    return fmt::format("it did not answer within {} s", seconds_text(timeout));
  }
  std::string name = "an exception";
  PyRef type_name_object = PyRef::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__name__"));
  if (type_name_object && PyUnicode_Check(type_name_object.get())) {
    name = text_of(type_name_object.get());
  }
  // Drops the error of a failed `__name__` lookup before more Python code runs. If the exception's
  // own text cannot be made, or is empty, the name stands alone: ValueError("bad") gives
  // "ValueError: bad", ValueError() gives "ValueError".
  PyErr_Clear();
  PyResult<std::string> text = str_text(exception);
  if (!text.ok()) PyErr_Clear();
  if (!text.ok() || text.value().empty()) return name;
  return fmt::format("{}: {}", name, text.value());
}

std::string seconds_text(double seconds) {
  // Fixed notation can be long: the largest double has 309 digits and the smallest, 5e-324, takes
  // 326 characters, so 400 is enough for both. 5.0 gives "5" and 0.25 gives "0.25".
  char buffer[400];
  const auto written =
      std::to_chars(buffer, buffer + sizeof(buffer), seconds, std::chars_format::fixed);
  // to_chars writes no terminating zero, so the end comes from `ptr`.
  return std::string(buffer, written.ptr);
}

}  // namespace quorl::py
