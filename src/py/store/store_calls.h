// The store protocol: calls of the program's store object on the loop.
//
// A store has methods `load(actor, key)`, `save(actor, key, version,
// state)` and `drop(actor, key, version)` whose calls return awaitables:
// any callable that does, an `async def` or a function that returns a
// coroutine or a future. Versions are the 32 bytes of a stamp and states the
// record of a key's pages, or None for a deletion (core/stored_state.h).
// Every failure of the store (it raises, it returns no awaitable, its
// awaitable raises or is cancelled, it does not answer in time, its load
// answers something else) becomes a failure text in the StoreResult:
// nothing is raised into the store or the caller's code.
#pragma once

#include <string>
#include <string_view>

#include "core/base/move_only_function.h"
#include "core/replication/store_records.h"
#include "node/host/store_request.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// Where the result of one store call goes; on the loop.
using StoreAnswer = MoveOnlyFunction<PyStatus(StoreResult)>;

// Calls the store for the key, bounded by `timeout` seconds. `answer` gets
// the result once: at once when the method raises, else when its awaitable
// ends; what it returns then is returned (at once) or goes to the done
// callback that ran it. Only importing asyncio or inspect and adding the
// callback can fail, and a method that raises KeyboardInterrupt or
// SystemExit: their error is returned and `answer` dropped uncalled.
PyStatus invoke_store(PyObject* store, std::string_view actor, std::string_view key,
                      const StoreOp& op, double timeout, StoreAnswer answer);

// The failure text of a store call that raised `exception`: "it did not
// answer within {timeout} s" for a TimeoutError, else "{type}: {text}", or
// "{type}" alone for an exception without a text.
std::string store_error_text(PyObject* exception, double timeout);

// The text of a time-out: the shortest decimal that reads back as the same
// double, without an exponent and without a fraction when it is whole.
std::string seconds_text(double seconds);

}  // namespace quorl::py
