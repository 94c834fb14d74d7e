// Converters of option values read from Python, shared by `actor`, the
// systems' constructors and the cluster options.
#pragma once

#include "core/actor/actor_options.h"
#include "core/base/backoff.h"
#include "core/base/duration.h"
#include "core/membership/node_id.h"
#include "py/binding/py_result.h"

namespace quorl::py {

// A datetime.timedelta as a duration. `name` is the option as messages show
// it ("idle_after", "backoff.first"): a negative value fails with ValueError
// "{name} is {value}, which is negative", any other value with TypeError.
PyResult<Duration> duration_option(const char* name, PyObject* value);

// Whether `value` is a datetime.timedelta (or a subclass of it).
PyResult<bool> is_timedelta(PyObject* value);

// An object with the attributes `first` and `limit` (timedeltas) and
// `factor` (anything float() takes).
PyResult<Backoff> backoff_option(PyObject* value);

// The observer: a new quorl.LoggingObserver for NULL or None, else `value`
// itself when it can be called.
PyResult<PyRef> observer_option(PyObject* value);

// "one", "majority" or "all".
PyResult<WriteLevel> write_level_option(PyObject* text);

// A str as messages show a value the user gave (see core/quoted.h).
PyResult<std::string> quoted(PyObject* text);

// ActorSystem and Client take keywords only, and ignore positional
// arguments, which a subclass's initialiser may take. When `type` has no
// initialiser but its `base`'s and `extra` arguments came, the first of
// them `first_extra`, a UserWarning says they are ignored:
// `ActorSystem(Cluster(...))` runs as a system without a node.
PyStatus warn_positionals_ignored(PyTypeObject* type, PyTypeObject* base, const char* class_name,
                                  PyObject* first_extra, size_t extra);

// The 16 bytes of a fresh version-4 UUID.
PyResult<Incarnation> new_incarnation();

}  // namespace quorl::py
