// ActorSystem: a node, or every key in one process without a cluster.
//
// Construction reads and checks the keywords, draws the system's first
// identity and builds its SystemRecord; it needs no loop and starts
// nothing. `cluster=` is only kept: it is read when the system is entered.
#include <memory>

#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/bridge/runtime.h"
#include "py/schema/schema_hooks.h"
#include "py/system/key_calls.h"
#include "py/system/module_types.h"
#include "py/system/options.h"
#include "py/system/system_methods.h"
#include "py/system/system_handle.h"
#include "py/system/system_lifecycle.h"
#include "py/system/system_record.h"
#include "py/system/system_views.h"
#include "py/system/writes.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// The C++ part of the Python object, filled by actor_system_new in one step. `system` is shared
// and may outlive this object; the other two are the Python references that the garbage collector
// is shown.
struct ActorSystemRecord {
  std::shared_ptr<SystemRecord> system;
  PyRef handle;   // the record's SystemHandle
  PyRef cluster;  // empty when not given
};

// The reference points into `self`, so it is good only while `self` is alive.
ActorSystemRecord& actor_system(PyObject* self) { return record_of<ActorSystemRecord>(self); }

// Indexes into the bound arguments. The order must be that of kActorSystemParameters: kStore is 7,
// and "store" is the eighth entry there. A keyword added to one list has to go to the same place
// in the other, or options would be read from the wrong argument.
enum ActorSystemArgument {
  kCluster,
  kIdleAfter,
  kBackoff,
  kAskTimeout,
  kWriteTimeout,
  kLeaveTimeout,
  kObserver,
  kStore,
  kRuntime,
};

// None is marked kRequired, so each keyword may be left out.
constexpr Parameter kActorSystemParameters[] = {
    {"cluster", kKeywordOnly},     {"idle_after", kKeywordOnly},    {"backoff", kKeywordOnly},
    {"ask_timeout", kKeywordOnly}, {"write_timeout", kKeywordOnly}, {"leave_timeout", kKeywordOnly},
    {"observer", kKeywordOnly},    {"store", kKeywordOnly},         {"runtime", kKeywordOnly},
};
// With kCollectsExtra, positional arguments are gathered as extras instead of being refused;
// actor_system_new then warns of them.
constexpr Signature kActorSystemSignature{"ActorSystem", kActorSystemParameters, kCollectsExtra};

// Reads `argument` with `read` into `field` when it is given and not None.
template <class Field, class Read>
PyStatus read_option(const BoundArguments& bound, size_t argument, Field& field, Read read) {
  // Without a value the field is not touched and keeps the default it was built with.
  if (PyObject* value = bound.unless_none(argument)) {
    QUORL_ASSIGN_OR_RETURN(field, read(value));
  }
  return {};
}

// Starts from the defaults of SystemOptions and overlays what was given. The first value that
// cannot be read ends the function with its exception pending, so a half-read set of options is
// never returned.
PyResult<SystemOptions> system_options(const BoundArguments& bound) {
  SystemOptions options;
  // read_option calls its reader with the value alone, while duration_option also wants the
  // keyword's name, so the name is fixed here. It is kept as a plain pointer, which is fine for
  // the string literals passed below.
  auto duration = [](const char* name) {
    return [name](PyObject* value) { return duration_option(name, value); };
  };
  QUORL_TRY(read_option(bound, kIdleAfter, options.idle_after, duration("idle_after")));
  QUORL_TRY(read_option(bound, kAskTimeout, options.ask_timeout, duration("ask_timeout")));
  QUORL_TRY(read_option(bound, kWriteTimeout, options.write_timeout, duration("write_timeout")));
  QUORL_TRY(read_option(bound, kLeaveTimeout, options.leave_timeout, duration("leave_timeout")));
  QUORL_TRY(read_option(bound, kBackoff, options.backoff, backoff_option));
  return options;
}

// The store, when it has a callable load, save and drop. What a call
// returns is checked at each call: a function written with `def` may
// return an awaitable.
PyStatus check_store(PyObject* store) {
  // The first method that fails the test is the one named in the error: a store with a good load
  // and save but `drop = 3` is told that it has no drop method to call.
  for (const char* method : {"load", "save", "drop"}) {
    PyRef found = PyRef::steal(PyObject_GetAttrString(store, method));
    if (found && PyCallable_Check(found.get())) continue;
    // A missing attribute leaves an AttributeError pending, which must go before repr_text runs
    // Python code. When the attribute exists but is not callable, there is nothing to clear.
    PyErr_Clear();
    QUORL_ASSIGN_OR_RETURN(std::string shown, repr_text(store));
    return raise_error(PyExc_TypeError, "store is {}, which has no {} method to call", shown, method);
  }
  return {};
}

// The Python object is allocated last, after every check, so a bad keyword or a failed step
// returns with its exception pending and no half-built system behind it. C++ values made on the
// way are released by their owners.
PyResult<PyRef> actor_system_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kActorSystemSignature, args, kwargs, bound));
  if (bound.extra_count() > 0) {
    // `type` is the class being constructed, which may be a subclass, and `base` is ActorSystem
    // itself; the warning is given both. If it returns an error, construction ends there.
    QUORL_ASSIGN_OR_RETURN(PyTypeObject * base, actor_system_type.get());
    QUORL_TRY(
        warn_positionals_ignored(type, base, "ActorSystem", bound.extra(0), bound.extra_count()));
  }
  // Stays null when `runtime` is missing or None, and the SystemRecord is then built with a null
  // pool.
  std::shared_ptr<WorkerPool> runtime;
  if (PyObject* given = bound.unless_none(kRuntime)) {
    QUORL_ASSIGN_OR_RETURN(runtime, runtime_pool("runtime", given));
  }
  QUORL_ASSIGN_OR_RETURN(SystemOptions options, system_options(bound));
  QUORL_ASSIGN_OR_RETURN(Incarnation incarnation, new_incarnation());
  // Passed on as bound, without unless_none, so a missing or None observer is for observer_option
  // to deal with.
  QUORL_ASSIGN_OR_RETURN(PyRef observer, observer_option(bound[kObserver]));
  // Stays empty when `store` is missing or None; check_store runs only for a store that was given.
  PyRef store;
  if (PyObject* given = bound.unless_none(kStore)) {
    QUORL_TRY(check_store(given));
    store = PyRef::borrow(given);
  }
  // The NodeId has only its incarnation at this point; its first part is left empty.
  auto system =
      std::make_shared<SystemRecord>(options, NodeId{std::nullopt, incarnation},
                                     std::move(observer), std::move(store), std::move(runtime));
  // Must come before the return below, which moves `system` away.
  QUORL_ASSIGN_OR_RETURN(PyRef handle, system_handle(system));
  // `cluster=None` is kept as an empty reference, just like no cluster at all. The object takes
  // its own reference to a cluster that is given.
  return allocate(type, ActorSystemRecord{std::move(system), std::move(handle),
                                          PyRef::borrow(bound.unless_none(kCluster))});
}

// Subclasses may take arguments of their own in __init__: the base takes
// any and does nothing.
PyStatus actor_system_init(PyObject*, PyObject*, PyObject*) { return {}; }

// The shared record's own references are its handle's to report.
int actor_system_traverse(PyObject* self, visitproc visit, void* arg) {
  ActorSystemRecord& record = actor_system(self);
  // What is visited here has to match what actor_system_clear resets, so that the collector can
  // break the cycles it finds through these references.
  return visit_all(self, visit, arg, {record.cluster.get(), record.handle.get()});
}

// Breaks reference cycles for the collector. `system` stays in place: it is no Python reference,
// and the methods below use it without testing for null.
PyStatus actor_system_clear(PyObject* self) {
  ActorSystemRecord& record = actor_system(self);
  record.cluster.reset();
  record.handle.reset();
  return {};
}

// Meets `actor` before the cluster names it.
PyResult<PyRef> actor_system_learn(PyObject* self, PyObject* actor) {
  // An argument that actor_type_of refuses fails here, before the system has learned anything.
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, actor_type_of(actor));
  learn_actor_type(*actor_system(self).system, actor, type);
  return PyRef::borrow(Py_None);
}

// Only files the request and returns None at once; the node does not fail within this call.
PyResult<PyRef> actor_system_fault_node(PyObject* self, PyObject*) {
  actor_system(self).system->ask_node_fault();
  return PyRef::borrow(Py_None);
}

PyResult<PyRef> actor_system_aenter(PyObject* self, PyObject*) {
  ActorSystemRecord& record = actor_system(self);
  // The cluster pointer is null when none was given, which is the case of a system that keeps
  // every key in one process.
  return enter_system(record.system, self, record.cluster.get());
}

// Has no named parameters, so whatever `async with` passes to the exit arrives as extras, and a
// call with no arguments binds as well.
constexpr Signature kExitSignature{"__aexit__", {}, kCollectsExtra};

// Any of the exception's type, value and traceback given makes the exit
// one by an exception.
PyResult<PyRef> actor_system_aexit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kExitSignature, args, nargs, kwnames, bound));
  bool aborted = false;
  // A normal exit passes (None, None, None) and leaves this false. With an exception, its type is
  // not None and the flag turns true, and it stays true for the rest of the loop.
  for (size_t i = 0; i < bound.extra_count(); ++i) aborted = aborted || bound.extra(i) != Py_None;
  return exit_system(actor_system(self).system, aborted);
}

// Positional only, as the slash in the docstring's signature says: `release(actor=...)` is
// refused, unlike the hooks that take these two by keyword as well.
constexpr Parameter kReleaseParameters[] = {{"actor", kPositionalOnly, kRequired},
                                            {"key", kPositionalOnly, kRequired}};
constexpr Signature kReleaseSignature{"release", kReleaseParameters};

PyResult<PyRef> actor_system_release(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kReleaseSignature, args, nargs, kwnames, bound));
  // Both arguments are marked kRequired, so binding has already failed if one is missing. The
  // shared pointer is passed, not a plain reference, so the release can keep the system alive
  // after this call returns.
  return release_key(actor_system(self).system, bound[0], bound[1]);
}

// The order sets the indexes used below: bound[0] is the actor and bound[1] the key, whether they
// came by position or by name.
constexpr Parameter kKeyParameters[] = {{"actor", kPositionalOrKeyword, kRequired},
                                        {"key", kPositionalOrKeyword, kRequired}};
constexpr Signature kQueuedSignature{"_queued", kKeyParameters};

PyResult<PyRef> actor_system_queued(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kQueuedSignature, args, nargs, kwnames, bound));
  // Takes a plain reference, as `self` holds the system for the length of the call.
  return queued_count(*actor_system(self).system, bound[0], bound[1]);
}

PyResult<PyRef> actor_system_chain(PyObject* self, PyObject*) {
  // Takes no actor or key: the chain is that of the code making this call, as an `ask` from the
  // same place would carry it.
  return chain_texts(*actor_system(self).system);
}

// The first two entries are in the same order as in kKeyParameters, and `reply_to` comes third, as
// bound[2].
constexpr Parameter kCancelParameters[] = {{"actor", kPositionalOrKeyword, kRequired},
                                           {"key", kPositionalOrKeyword, kRequired},
                                           {"reply_to", kPositionalOrKeyword, kRequired}};
constexpr Signature kCancelSignature{"_cancel", kCancelParameters};

PyResult<PyRef> actor_system_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kCancelSignature, args, nargs, kwnames, bound));
  return cancel_hook(actor_system(self).system, bound[0], bound[1], bound[2]);
}

PyResult<PyRef> actor_system_activations(PyObject* self, PyObject*) {
  return activation_list(*actor_system(self).system);
}

PyResult<PyRef> actor_system_stored(PyObject* self, PyObject*) {
  return stored_keys(actor_system(self).system);
}

PyResult<PyRef> actor_system_writes(PyObject* self, PyObject*) {
  return install_writes_hook(*actor_system(self).system);
}

// Neither entry has a setter, so assigning to `node` or `members` raises AttributeError. The entry
// of null pointers ends the table.
PyGetSetDef actor_system_getters[] = {
    {"node", entry<&system_node<ActorSystemRecord>>, nullptr, nullptr, nullptr},
    {"members", entry<&system_members<ActorSystemRecord>>, nullptr, kMembersDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The flags must agree with each function's parameters: METH_NOARGS and METH_O functions get
// `self` and one object, those with METH_FASTCALL | METH_KEYWORDS get an argument array, its count
// and the keyword names. With the wrong flags Python would call a function with arguments it does
// not expect. In the docstrings, the part before the "--" line is what Python shows as the
// signature, so it should be changed together with the Signature that binds the arguments.
PyMethodDef actor_system_methods[] = {
    {"ref", method(entry<&system_ref<ActorSystemRecord>>), METH_FASTCALL | METH_KEYWORDS,
     kRefDoc},
    {"_schema", method(entry<&system_schema>), METH_O, kSchemaDoc},
    {"_resolve", method(entry<&system_resolve<ActorSystemRecord>>), METH_O, kResolveDoc},
    {"_encode", method(entry<&system_encode>), METH_FASTCALL | METH_KEYWORDS, kEncodeDoc},
    {"_decode", method(entry<&system_decode<ActorSystemRecord>>), METH_FASTCALL | METH_KEYWORDS,
     kDecodeDoc},
    class_getitem_method(),
    {"__aenter__", method(entry<&actor_system_aenter>), METH_NOARGS, "__aenter__($self)\n--\n\n"},
    {"__aexit__", method(entry<&actor_system_aexit>), METH_FASTCALL | METH_KEYWORDS,
     "__aexit__($self, *exc)\n--\n\nLeaving by an exception is the process going away: nothing "
     "is drained and the transport aborts."},
    {"placement", method(entry<&system_placement<ActorSystemRecord>>),
     METH_FASTCALL | METH_KEYWORDS, kPlacementDoc},
    {"activations", method(entry<&actor_system_activations>), METH_NOARGS,
     "activations($self)\n--\n\nThe keys active on this node now, each with its type, when it "
     "became active and what waits in its mailbox."},
    {"stats", method(entry<&system_stats<ActorSystemRecord>>), METH_NOARGS, kStatsDoc},
    {"_stored", method(entry<&actor_system_stored>), METH_NOARGS,
     "_stored($self)\n--\n\nEvery key whose state this node keeps, as `(actor, key, deleted)`: "
     "`deleted` says what it keeps is the\ntombstone of a deletion, which a replica holds until "
     "every other replica of the key has answered for it.\n\nA test hook, not part of the API."},
    {"_writes", method(entry<&actor_system_writes>), METH_NOARGS,
     "_writes($self)\n--\n\nWatch the pages this node writes from here on.\n\nA test hook, not "
     "part of the API."},
    {"release", method(entry<&actor_system_release>), METH_FASTCALL | METH_KEYWORDS,
     "release($self, actor, key, /)\n--\n\nLet the key go on purpose, as if its activation "
     "here idled out now, answering whether there was one once it\nis over."},
    {"_learn", method(entry<&actor_system_learn>), METH_O,
     "_learn($self, actor)\n--\n\nMeet `actor` before the cluster names it, so this node runs it "
     "and not what the import would bring.\n\nA test hook, not part of the API: it is how a node "
     "of another deploy is built inside one process."},
    {"_fault_node", method(entry<&actor_system_fault_node>), METH_NOARGS,
     "_fault_node($self)\n--\n\nMake this system's node task fail at its next change of the "
     "member list, as a fault inside it would.\n\nA test hook, not part of the API: it is how a "
     "test sees what a system does once its node has failed."},
    {"_queued", method(entry<&actor_system_queued>), METH_FASTCALL | METH_KEYWORDS,
     "_queued($self, actor, key)\n--\n\nHow many messages wait in the mailbox of `(actor, key)` "
     "on this node. Nothing when it has no activation here.\n\nA test hook, not part of the "
     "API: it is how a test sees that a mailbox holds no more than its bound."},
    {"_chain", method(entry<&actor_system_chain>), METH_NOARGS,
     "_chain($self)\n--\n\nThe bodies an `ask` made now would name as waiting for its answer, "
     "`actor/key` each, the one asking last.\n\nA test hook, not part of the API: it is how a "
     "test sees what the chain of an `ask` carries."},
    {"_cancel", method(entry<&actor_system_cancel>), METH_FASTCALL | METH_KEYWORDS,
     "_cancel($self, actor, key, reply_to)\n--\n\nCancel the request answered at `reply_to`, "
     "as if the cancellation of its caller reached `(actor, key)` now.\n\nA test hook, not part "
     "of the API: it is how a test makes a cancellation arrive after the body answered, which on"
     "\none node the answer always overtakes."},
    {nullptr, nullptr, 0, nullptr},
};

// All construction work is in tp_new; tp_init accepts anything, which leaves subclasses free to
// define their own. The traverse function is entered without the `entry` wrapper the other
// functions have: it already has the C signature the collector calls and returns the visitor's
// int, not a PyStatus or PyResult.
PyType_Slot actor_system_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "ActorSystem(*_extra, cluster=None, idle_after=None, backoff=None, ask_timeout=None, "
         "write_timeout=None, leave_timeout=None, observer=None, store=None, runtime=None)\n"
         "--\n\nA node. It hosts every actor type it meets: the ones this process uses, and the "
         "ones the cluster tells it of.")},
    {Py_tp_new, slot(entry<&actor_system_new>)},
    {Py_tp_init, slot(entry<&actor_system_init>)},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ActorSystemRecord>>)},
    {Py_tp_traverse, slot(&actor_system_traverse)},
    {Py_tp_clear, slot(entry<&actor_system_clear>)},
    {Py_tp_methods, actor_system_methods},
    {Py_tp_getset, actor_system_getters},
    {0, nullptr},
};

// The instance size covers the object header together with the ActorSystemRecord.
// Py_TPFLAGS_BASETYPE permits subclasses, and Py_TPFLAGS_HAVE_GC requires the traverse slot above.
PyType_Spec actor_system_spec = {
    "quorl._quorl.ActorSystem",
    sizeof(NativeObject<ActorSystemRecord>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    actor_system_slots,
};

}  // namespace

// Defined after its spec but used earlier, by actor_system_new, which gets the base class from it
// when there are positional arguments to warn of.
TypeCell actor_system_type(actor_system_spec);

}  // namespace quorl::py
