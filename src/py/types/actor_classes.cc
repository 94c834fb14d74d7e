// Actor and DefaultedActor, the Python faces of an actor type, and
// Decorator, `@actor(...)` waiting for its body.
#include <algorithm>
#include <array>
#include <memory>

#include "py/binding/arguments.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/system/module_types.h"
#include "py/system/options.h"
#include "py/types/actor_type.h"

namespace quorl::py {
namespace {

// What both Python classes wrap. The type is const and may be shared with other holders, which is
// why traversal and clearing look at its use count.
struct ActorRecord {
  std::shared_ptr<const ActorType> type;
};

// Needs the record's type to be set, which holds from allocation until actor_clear lets go of it.
const ActorType& type_of(PyObject* self) { return *record_of<ActorRecord>(self).type; }

PyResult<PyRef> new_bool(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyResult<PyRef> new_u64(uint64_t value) { return checked(PyLong_FromUnsignedLongLong(value)); }

// timedelta(days, seconds, microseconds): the nanoseconds below a
// microsecond are dropped.
PyResult<PyRef> timedelta_of(Duration duration) {
  QUORL_ASSIGN_OR_RETURN(PyRef timedelta, import_attribute("datetime", "timedelta"));
  // The casts must match the format, as variadic arguments are not converted: K reads an unsigned
  // long long and k an unsigned long. A duration of 90061 seconds and 1500 nanoseconds becomes 1
  // day, 3661 seconds and 1 microsecond.
  return checked(PyObject_CallFunction(timedelta.get(), "KKk",
                                       static_cast<unsigned long long>(duration.seconds / 86400),
                                       static_cast<unsigned long long>(duration.seconds % 86400),
                                       static_cast<unsigned long>(duration.nanos / 1000)));
}

// None tells the program that the type sets no value of its own for this option.
PyResult<PyRef> optional_timedelta(const std::optional<Duration>& duration) {
  if (!duration) return PyRef::borrow(Py_None);
  return timedelta_of(*duration);
}

const char* write_level_name(WriteLevel level) {
  switch (level) {
    case WriteLevel::kOne:
      return "one";
    case WriteLevel::kMajority:
      return "majority";
    case WriteLevel::kAll:
      return "all";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new level is left out.
  return "majority";
}

PyResult<PyRef> actor_name(PyObject* self, void*) { return new_text(type_of(self).name); }

PyResult<PyRef> actor_body(PyObject* self, void*) { return type_of(self).body.clone(); }

PyResult<PyRef> actor_pinned(PyObject* self, void*) { return new_bool(type_of(self).options.pinned); }

PyResult<PyRef> actor_replicas(PyObject* self, void*) {
  return new_u64(type_of(self).options.replicas);
}

PyResult<PyRef> actor_write(PyObject* self, void*) {
  return new_text(write_level_name(type_of(self).options.write));
}

PyResult<PyRef> actor_mailbox(PyObject* self, void*) {
  const std::optional<uint64_t>& mailbox = type_of(self).options.mailbox;
  // None means that the type names no limit, which differs from a limit of 0.
  if (!mailbox) return PyRef::borrow(Py_None);
  return new_u64(*mailbox);
}

PyResult<PyRef> actor_on_full(PyObject* self, void*) {
  return new_text(type_of(self).options.on_full == OnFull::kWait ? "wait" : "refuse");
}

PyResult<PyRef> actor_idle_after(PyObject* self, void*) {
  return optional_timedelta(type_of(self).options.idle_after);
}

PyResult<PyRef> actor_ask_timeout(PyObject* self, void*) {
  return optional_timedelta(type_of(self).options.ask_timeout);
}

PyResult<PyRef> actor_write_timeout(PyObject* self, void*) {
  return optional_timedelta(type_of(self).options.write_timeout);
}

PyResult<PyRef> actor_backoff(PyObject* self, void*) {
  const std::optional<Backoff>& backoff = type_of(self).options.backoff;
  if (!backoff) return PyRef::borrow(Py_None);
  // Backoff is looked up in the `quorl` package at each read, so each read makes a new object from
  // the stored durations.
  QUORL_ASSIGN_OR_RETURN(PyRef backoff_class, import_attribute("quorl", "Backoff"));
  QUORL_ASSIGN_OR_RETURN(PyRef first, timedelta_of(backoff->first));
  QUORL_ASSIGN_OR_RETURN(PyRef limit, timedelta_of(backoff->limit));
  QUORL_ASSIGN_OR_RETURN(PyRef factor, checked(PyFloat_FromDouble(backoff->factor)));
  return checked(PyObject_CallFunctionObjArgs(backoff_class.get(), first.get(), limit.get(),
                                              factor.get(), nullptr));
}

// The result has three shapes, one for each kind: None, the text "write", or a timedelta holding
// the delay.
PyResult<PyRef> actor_durable(PyObject* self, void*) {
  const DurableMode& durable = type_of(self).options.durable;
  switch (durable.kind) {
    case DurableMode::Kind::None:
      return PyRef::borrow(Py_None);
    case DurableMode::Kind::Write:
      return new_text("write");
    case DurableMode::Kind::Delay:
      return timedelta_of(durable.delay);
  }
  return PyRef::borrow(Py_None);
}

// Listed among DefaultedActor's getters only, and wrap_actor_type chooses that class just when
// `initial` is set, so there is a reference here to clone.
PyResult<PyRef> actor_initial(PyObject* self, void*) { return type_of(self).initial.clone(); }

PyResult<PyRef> actor_repr(PyObject* self) {
  // The name comes from the object's own class, as both classes share this function: a type named
  // "cart" shows as Actor(cart) or DefaultedActor(cart).
  QUORL_ASSIGN_OR_RETURN(PyRef class_name, checked(PyType_GetName(Py_TYPE(self))));
  return new_text(fmt::format("{}({})", text_of(class_name.get()), type_of(self).name));
}

// The order here fixes the indexes that actor_configured reads: bound[0] is the name, bound[1] the
// replicas and bound[2] the write level.
constexpr Parameter kConfiguredParameters[] = {
    {"name", kPositionalOrKeyword, kRequired},
    {"replicas", kPositionalOrKeyword, kRequired},
    {"write", kPositionalOrKeyword, kRequired},
};
constexpr Signature kConfiguredSignature{"configured", kConfiguredParameters};

// The same type under another name, with the replicas and write level of a
// configured collection; its replica count is checked as a definition checks it.
PyResult<PyRef> actor_configured(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kConfiguredSignature, args, nargs, kwnames, bound));
  QUORL_ASSIGN_OR_RETURN(std::string name, read_text("name", bound[0]));
  QUORL_ASSIGN_OR_RETURN(uint64_t replicas, read_u64("replicas", bound[1]));
  // Refuses a value that is not text before write_level_option reads it as a level.
  QUORL_TRY(check_text("write", bound[2]));
  QUORL_ASSIGN_OR_RETURN(WriteLevel write, write_level_option(bound[2]));
  std::shared_ptr<const ActorType> copy =
      copy_actor_type(type_of(self), std::move(name), replicas, write);
  // Checked on the copy, so that the check sees the new name and the new replica count together;
  // when it fails the copy is dropped, and the type of `self` was never touched.
  QUORL_TRY(check_replicas(copy->name, copy->options));
  // The copy gets the class of `self`, so a DefaultedActor yields a DefaultedActor and keeps its
  // `initial` getter.
  return allocate(Py_TYPE(self), ActorRecord{std::move(copy)});
}

// A type's references are visited only while this object is its one
// holder: a shared type's are not this object's to report.
int actor_traverse(PyObject* self, visitproc visit, void* arg) {
  const std::shared_ptr<const ActorType>& type = record_of<ActorRecord>(self).type;
  // The collector subtracts one from an object's count for each visit. If two Actor objects
  // sharing one type both visited its body, two would be taken off for the single reference the
  // type holds, and a live body could look unreachable. The type table's weak_ptr does not add to
  // use_count, so being known to a system does not stop the visit.
  const ActorType* owned = type.use_count() == 1 ? type.get() : nullptr;
  if (owned == nullptr) return visit_all(self, visit, arg, {});
  return visit_all(self, visit, arg,
                   {owned->body.get(), owned->state_schema.get(), owned->message_schema.get(),
                    owned->initial.get()});
}

PyStatus actor_clear(PyObject* self) {
  std::shared_ptr<const ActorType>& type = record_of<ActorRecord>(self).type;
  // The same test as in actor_traverse, so only what was reported is released. For a shared type,
  // letting go here would free none of its Python references, since the other holders keep it
  // alive.
  if (type.use_count() == 1) type.reset();
  return {};
}

// `initial` must stay last before the terminator, because Actor's table is cut from this one by
// position; a new getter for both classes goes above it.
PyGetSetDef defaulted_actor_getters[] = {
    {"name", entry<&actor_name>, nullptr, nullptr, nullptr},
    {"body", entry<&actor_body>, nullptr, nullptr, nullptr},
    {"pinned", entry<&actor_pinned>, nullptr, nullptr, nullptr},
    {"replicas", entry<&actor_replicas>, nullptr, nullptr, nullptr},
    {"write", entry<&actor_write>, nullptr, nullptr, nullptr},
    {"mailbox", entry<&actor_mailbox>, nullptr, nullptr, nullptr},
    {"on_full", entry<&actor_on_full>, nullptr, nullptr, nullptr},
    {"idle_after", entry<&actor_idle_after>, nullptr, nullptr, nullptr},
    {"ask_timeout", entry<&actor_ask_timeout>, nullptr, nullptr, nullptr},
    {"write_timeout", entry<&actor_write_timeout>, nullptr, nullptr, nullptr},
    {"backoff", entry<&actor_backoff>, nullptr, nullptr, nullptr},
    {"durable", entry<&actor_durable>, nullptr, nullptr, nullptr},
    {"initial", entry<&actor_initial>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Actor's getters: DefaultedActor's without `initial`, the last one.
constexpr size_t kActorGetters = std::size(defaulted_actor_getters) - 2;
// This table has 14 entries, the terminator included, so 12 are copied and `initial` is left out.
// The array has 13 places, and the last one, zeroed by the braces, is the terminator Python looks
// for.
std::array<PyGetSetDef, kActorGetters + 1> actor_getters = [] {
  std::array<PyGetSetDef, kActorGetters + 1> getters{};
  std::copy_n(defaulted_actor_getters, kActorGetters, getters.begin());
  return getters;
}();

// Shared by both classes. METH_FASTCALL with METH_KEYWORDS is what gives actor_configured its
// argument array, count and keyword names; other flags would call it with a different signature.
PyMethodDef actor_methods[] = {
    class_getitem_method(),
    {"configured", method(entry<&actor_configured>), METH_FASTCALL | METH_KEYWORDS,
     "configured($self, name, replicas, write)\n--\n\nThe same type under another name, with the "
     "replicas and write level of a configured collection."},
    {nullptr, nullptr, 0, nullptr},
};

// Differs from actor_slots in the doc text and the getters alone, so a change of behaviour in one
// table usually belongs in the other too.
PyType_Slot defaulted_actor_slots[] = {
    {Py_tp_doc, const_cast<char*>("An actor type whose keys are created on demand with `initial`.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ActorRecord>>)},
    {Py_tp_traverse, slot(&actor_traverse)},
    {Py_tp_clear, slot(entry<&actor_clear>)},
    {Py_tp_repr, slot(entry<&actor_repr>)},
    {Py_tp_getset, defaulted_actor_getters},
    {Py_tp_methods, actor_methods},
    {0, nullptr},
};

// The size must be that of the native object with its record inside, as it is what Python
// allocates for an instance. Py_TPFLAGS_HAVE_GC requires the traverse slot above.
PyType_Spec defaulted_actor_spec = {
    "quorl._quorl.DefaultedActor", sizeof(NativeObject<ActorRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, defaulted_actor_slots,
};

PyType_Slot actor_slots[] = {
    {Py_tp_doc, const_cast<char*>("An actor type whose keys are created only by `start`.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ActorRecord>>)},
    {Py_tp_traverse, slot(&actor_traverse)},
    {Py_tp_clear, slot(entry<&actor_clear>)},
    {Py_tp_repr, slot(entry<&actor_repr>)},
    {Py_tp_getset, actor_getters.data()},
    {Py_tp_methods, actor_methods},
    {0, nullptr},
};

PyType_Spec actor_spec = {
    "quorl._quorl.Actor", sizeof(NativeObject<ActorRecord>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    actor_slots,
};

// The arguments of `@actor(...)`, kept until the body arrives.
struct DecoratorRecord {
  ActorOptions options;
  PyRef initial;  // empty: no initial state was given
};

constexpr Parameter kDecoratorParameters[] = {{"body", kPositionalOrKeyword, kRequired}};
constexpr Signature kDecoratorSignature{"Decorator", kDecoratorParameters};

PyResult<PyRef> decorator_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  BoundArguments bound;
  QUORL_TRY(bind_arguments(kDecoratorSignature, args, kwargs, bound));
  const DecoratorRecord& record = record_of<DecoratorRecord>(self);
  // The options are read and `initial` is cloned, not moved out, so one Decorator can be called on
  // several bodies and each call defines a type of its own.
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type,
                         define_actor_type(bound[0], record.options, record.initial.clone()));
  return wrap_actor_type(std::move(type));
}

// Reports `initial`, through which a decorator can be part of a cycle: an initial state may refer
// back to what holds the decorator.
int decorator_traverse(PyObject* self, visitproc visit, void* arg) {
  return visit_all(self, visit, arg, {record_of<DecoratorRecord>(self).initial.get()});
}

PyStatus decorator_clear(PyObject* self) {
  // After this the record reads as if no initial state had been given; the collector calls it only
  // on a decorator it found unreachable.
  record_of<DecoratorRecord>(self).initial.reset();
  return {};
}

PyType_Slot decorator_slots[] = {
    {Py_tp_doc, const_cast<char*>("`@actor(...)` before it meets the body it decorates.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<DecoratorRecord>>)},
    {Py_tp_traverse, slot(&decorator_traverse)},
    {Py_tp_clear, slot(entry<&decorator_clear>)},
    {Py_tp_call, slot(entry<&decorator_call>)},
    {0, nullptr},
};

PyType_Spec decorator_spec = {
    "quorl._quorl.Decorator", sizeof(NativeObject<DecoratorRecord>), 0,
    kFinalClass | Py_TPFLAGS_HAVE_GC, decorator_slots,
};

// Internal to this file: decorators are made through create_decorator_object, while the two actor
// classes below have external linkage.
TypeCell decorator_type(decorator_spec);

}  // namespace

TypeCell defaulted_actor_type(defaulted_actor_spec);
TypeCell actor_type(actor_spec);

PyResult<PyRef> wrap_actor_type(std::shared_ptr<const ActorType> type) {
  // The class follows from the type alone: with `initial` set it is DefaultedActor, otherwise
  // Actor. The choice is made before the type is moved into the record, after which `type` is
  // empty.
  TypeCell& cell = type->initial ? defaulted_actor_type : actor_type;
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * cls, cell.get());
  return allocate(cls, ActorRecord{std::move(type)});
}

// Returns a holder of its own, which may outlive the object. While it exists the type's use count
// is above one, so actor_traverse reports none of the type's references and a cycle through them
// is not collected.
PyResult<std::shared_ptr<const ActorType>> actor_type_of(PyObject* object) {
  QUORL_ASSIGN_OR_RETURN(const std::shared_ptr<const ActorType>* type, held_actor_type(object));
  return *type;
}

// Lends a pointer into the object's record, without the count change of actor_type_of. It is valid
// only while the caller keeps the object alive, and must be copied to be held longer. Any object
// of another class gets the TypeError.
PyResult<const std::shared_ptr<const ActorType>*> held_actor_type(PyObject* object) {
  if (actor_type.contains(object) || defaulted_actor_type.contains(object)) {
    return &record_of<ActorRecord>(object).type;
  }
  return raise_error(PyExc_TypeError, "{} is not an actor type; decorate its body with @actor",
                     type_name(object));
}

// `initial` may be empty, which leads decorator_call to define a type without an initial state.
PyResult<PyRef> create_decorator_object(ActorOptions options, PyRef initial) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, decorator_type.get());
  return allocate(type, DecoratorRecord{options, std::move(initial)});
}

}  // namespace quorl::py
