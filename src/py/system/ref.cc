#include "py/system/ref.h"

#include "core/actor/ref_hash.h"
#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/generic_alias.h"
#include "py/bridge/awaited.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/waiter.h"
#include "py/delivery/letters.h"
#include "py/delivery/local_delivery.h"
#include "py/delivery/pending_answers.h"
#include "py/delivery/sending.h"
#include "py/schema/message_fault.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/handed_values.h"
#include "py/schema/values/value_writer.h"
#include "py/system/deadline_clock.h"
#include "py/system/key_calls.h"
#include "py/system/module_types.h"
#include "py/system/system_handle.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

PyResult<PyRef> ref_richcompare(PyObject* self, PyObject* other, int op) {
  if (!ref_type.contains(other) || (op != Py_EQ && op != Py_NE)) {
    return PyRef::borrow(Py_NotImplemented);
  }
  const bool equal = ref_record(self).target == ref_record(other).target;
  return PyRef::borrow(equal == (op == Py_EQ) ? Py_True : Py_False);
}

Py_hash_t ref_hash_slot(PyObject* self) {
  const auto hash = static_cast<Py_hash_t>(ref_hash(ref_record(self).target));
  return hash == -1 ? -2 : hash;
}

PyResult<PyRef> ref_repr(PyObject* self) {
  const std::optional<RequestRef>& target = ref_record(self).target;
  std::string shown;
  if (!target) {
    shown = "Ref(nobody)";
  } else if (const auto* entity = std::get_if<EntityRef>(&*target)) {
    shown = fmt::format("Ref({}/{})", entity->actor, entity->key);
  } else {
    const auto& request = std::get<RequestTarget>(*target);
    shown = fmt::format("Ref(reply {} to {})", request.id,
                        request.node.address ? *request.node.address : "local");
  }
  return checked(
      PyUnicode_DecodeUTF8(shown.data(), static_cast<Py_ssize_t>(shown.size()), "replace"));
}

int ref_traverse(PyObject* self, visitproc visit, void* arg) {
  const RefObject& object = record_of<RefObject>(self);
  return visit_all(self, visit, arg, {object.ref.schema.get(), object.system_handle.get()});
}

PyStatus ref_clear(PyObject* self) {
  RefObject& object = record_of<RefObject>(self);
  object.ref.schema.reset();
  object.system_handle.reset();
  return {};
}

// A native collection answers every message that has a `reply_to`, and
// needs the reply target to handle it: told, such a message is refused at
// once rather than dropped where it arrives.
PyStatus check_collection_tell(RefObject& object, const EntityRef& entity, PyObject* message) {
  std::shared_ptr<const ActorType> type =
      resolve_actor_type(*object.ref.system, entity.actor, object.type_hint);
  if (!type || !type->behavior) return {};
  PyRef reply_to = PyRef::steal(PyObject_GetAttrString(message, "reply_to"));
  if (!reply_to) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
    PyErr_Clear();
    return {};
  }
  QUORL_ASSIGN_OR_RETURN(PyRef qualname,
                         attribute(reinterpret_cast<PyObject*>(Py_TYPE(message)), "__qualname__"));
  QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(qualname.get()));
  return raise_error(PyExc_TypeError,
                     "{} is answered: send it with ask, which fills in its reply_to; a collection "
                     "takes none of its answered messages told",
                     shown);
}

// A message the ref's schema refuses: one to a key names the key's type
// and the types it reads (message_fault.h).
Failure<PyErrorSet> refuse_message(const RefRecord& ref, PyObject* message, SchemaFault fault) {
  if (const auto* entity = std::get_if<EntityRef>(&*ref.target)) {
    return raise_message_fault(entity->actor, *compiled_schema_of(ref.schema.get()),
                               ref.messages, message, std::move(fault));
  }
  return raise_schema_fault(std::move(fault));
}

PyResult<PyRef> ref_tell(PyObject* self, PyObject* message) {
  const RefRecord& ref = ref_record(self);
  if (!ref.target) return PyRef::borrow(Py_None);
  if (!ref.system || ref.system->stopped()) {
    return raise_error(PyExc_RuntimeError, "the system has stopped");
  }
  if (const auto* entity = std::get_if<EntityRef>(&*ref.target)) {
    QUORL_TRY(check_collection_tell(record_of<RefObject>(self), *entity, message));
  }
  QUORL_TRY(check_loop_open(*ref.system, ref.system->has_node()));
  const CompiledSchema& schema = *compiled_schema_of(ref.schema.get());
  // Inside this process a message its schema proves unchanged by writing
  // and reading goes as it is.
  Letter letter;
  if (!ref.system->has_node() && reads_back_unchanged(schema, ref.messages, message)) {
    letter = handed_letter(message, ref.schema.get(), ref.messages);
  } else {
    SchemaResult<Bytes> written = encode_row(schema, ref.messages, message);
    if (!written.ok()) return refuse_message(ref, message, std::move(written).error());
    letter.set_message(std::move(written).value());
  }
  if (!send_from_python(ref.system, ref.target, std::move(letter), std::nullopt,
                        &record_of<RefObject>(self).hint)
           .ok()) {
    if (!ref.system->has_node()) remember_closed_loop(*ref.system);
    return raised();
  }
  return PyRef::borrow(Py_None);
}

// The ask's message as its body will read it, when it can go as an object
// (see handed_values.h): the message with the reply ref in its `reply_to`.
struct HandedAsk {
  PyRef message;
  NodeIndex answer_row = 0;
};

PyResult<std::optional<HandedAsk>> hand_over_ask(const RefRecord& ref, PyObject* message,
                                                 const RequestRef& reply) {
  std::optional<HandedAsk> handed;
  if (ref.system->has_node()) return handed;
  const CompiledSchema& schema = *compiled_schema_of(ref.schema.get());
  std::optional<HandedAskForm> form = handed_ask_form(schema, ref.messages, message);
  if (!form) return handed;
  QUORL_ASSIGN_OR_RETURN(
      PyRef reply_ref,
      create_ref_object(RefRecord{reply, ref.schema.clone(), ref.system, form->answer_row}));
  PyRef made = handed_ask(schema, *form, message, reply_ref.get());
  if (made) handed = HandedAsk{std::move(made), form->answer_row};
  return handed;
}

// The message an ask sends, and the row of the reply's schema its answer is
// read with: the sender's object with the reply ref in its `reply_to` when
// it can go as it is, else its bytes with the reply target written in.
struct AskLetter {
  Letter letter;
  NodeIndex answer_row = 0;
};

PyResult<AskLetter> ask_letter(const RefRecord& ref, PyObject* message, const RequestRef& reply) {
  QUORL_ASSIGN_OR_RETURN(std::optional<HandedAsk> handed, hand_over_ask(ref, message, reply));
  AskLetter made;
  if (handed) {
    made.letter = handed_letter(handed->message.get(), ref.schema.get(), ref.messages);
    made.answer_row = handed->answer_row;
    return made;
  }
  WriteContext context(*compiled_schema_of(ref.schema.get()), &reply);
  MsgWriter written;
  SchemaStatus dumped = dump_value(context, ref.messages, message, written);
  if (!dumped.ok()) return refuse_message(ref, message, std::move(dumped).error());
  if (!context.answer_row) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, repr_text(message));
    return raise_error(PyExc_TypeError,
                       "{} has no reply_to to answer to; a message sent by ask is an Askable",
                       shown);
  }
  made.letter.set_message(written.take());
  made.answer_row = *context.answer_row;
  return made;
}

// An ask that could not be sent leaves nothing pending: no time-out fires
// for it later and no cancellation is sent for it.
Failure<PyErrorSet> withdraw_ask(SystemRecord& system, uint64_t request_id) {
  PyRef failure = PyRef::steal(PyErr_GetRaisedException());
  std::optional<PendingAnswer> entry = take_pending_answer(system, request_id);
  if (entry && entry->timeout) withdraw_deadline(system, *entry->timeout);
  PyErr_SetRaisedException(failure.release());
  return raised();
}

// An ask to a key of a system without a node, which runs every key itself:
// the ask waits on a waiter of the system's pool, its entry goes into the
// pending answers whole (the key it asks, and the ask itself when its type
// waits when full), and it is delivered to the key at once. The ref keeps
// its key's type and activation for the next ask.
PyResult<PyRef> ask_in_process(PyObject* self, const EntityRef& asked, PyObject* message) {
  RefObject& object = record_of<RefObject>(self);
  const RefRecord& ref = object.ref;
  const std::shared_ptr<SystemRecord>& system = ref.system;
  const uint64_t request_id = next_request_id(*system);
  const RequestTarget reply{system->local_node_identity(), static_cast<int64_t>(request_id)};
  QUORL_ASSIGN_OR_RETURN(AskLetter ask, ask_letter(ref, message, RequestRef(reply)));
  std::shared_ptr<const ActorType> type =
      resolve_actor_type(*system, asked.actor, object.type_hint);
  PendingAnswer entry;
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(entry.future, take_ask_awaited(system, loop.get(), request_id));
  entry.schema = ref.schema.clone();
  entry.answer_row = ask.answer_row;
  if (!object.asked) {
    object.asked = std::make_shared<const ActorKey>(ActorKey{asked.actor, asked.key});
  }
  entry.asked = object.asked;
  ask.letter.set_chain(current_ask_chain(*system));
  if (type && type->options.on_full == OnFull::kWait) {
    QUORL_ASSIGN_OR_RETURN(const Bytes* written, letter_bytes(ask.letter));
    entry.kept = std::make_unique<command::Deliver>(
        command::Deliver{asked.actor, asked.key, *written, reply, ask.letter.chain()});
  }
  PyRef awaited = entry.future.clone();
  QUORL_TRY(register_ask(system, request_id, std::move(entry),
                         ask_timeout_seconds(*system, type.get())));
  if (!deliver_letter(system, asked.actor, asked.key, std::move(ask.letter), reply, &object.hint)
           .ok()) {
    return withdraw_ask(*system, request_id);
  }
  return awaited;
}

PyResult<PyRef> ref_ask(PyObject* self, PyObject* message) {
  const RefRecord& ref = ref_record(self);
  if (!ref.target) {
    return raise_error(PyExc_RuntimeError, "nobody is asked: this ref reaches nothing");
  }
  if (!ref.system || ref.system->stopped()) {
    return raise_error(PyExc_RuntimeError, "the system has stopped");
  }
  const std::shared_ptr<SystemRecord>& system = ref.system;
  const auto* entity = std::get_if<EntityRef>(&*ref.target);
  if (entity != nullptr && !system->has_node()) return ask_in_process(self, *entity, message);
  // Through the node the ask waits on an Awaited of the system's pool too,
  // answered on the loop as the asks of a system without a node are, and
  // its time-out joins the queue of time-outs.
  RefObject& object = record_of<RefObject>(self);
  const uint64_t request_id = next_request_id(*system);
  const RequestTarget reply{system->local_node_identity(), static_cast<int64_t>(request_id)};
  QUORL_ASSIGN_OR_RETURN(AskLetter ask, ask_letter(ref, message, RequestRef(reply)));
  std::shared_ptr<const ActorType> type;
  if (entity != nullptr) {
    type = resolve_actor_type(*system, entity->actor, object.type_hint);
    if (!object.asked) {
      object.asked = std::make_shared<const ActorKey>(ActorKey{entity->actor, entity->key});
    }
  }
  PendingAnswer entry;
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(entry.future, take_ask_awaited(system, loop.get(), request_id));
  entry.schema = ref.schema.clone();
  entry.answer_row = ask.answer_row;
  if (entity != nullptr) entry.asked = object.asked;
  PyRef awaited = entry.future.clone();
  QUORL_TRY(register_ask(system, request_id, std::move(entry),
                         ask_timeout_seconds(*system, type.get())));
  if (!send_from_python(system, ref.target, std::move(ask.letter), reply, &object.hint).ok()) {
    return withdraw_ask(*system, request_id);
  }
  return awaited;
}

PyMethodDef ref_methods[] = {
    {"tell", method(entry<&ref_tell>), METH_O,
     "tell($self, msg)\n--\n\nSend `msg` without waiting. Delivery is at most once."},
    {"ask", method(entry<&ref_ask>), METH_O,
     "ask($self, msg)\n--\n\nSend `msg`, an `Askable`, with a `reply_to` of its own, and wait "
     "for the value told to it."},
    class_getitem_method(),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ref_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "A ref created by a system, which is the only kind that can be serialized.\n\nTwo refs "
         "to the same target are equal: what a ref carries besides it is the way to reach it "
         "from here. The schema\nit holds is the one its messages are written with, and "
         "`messages` is the node of that tree they travel as.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<RefObject>>)},
    {Py_tp_traverse, slot(&ref_traverse)},
    {Py_tp_clear, slot(entry<&ref_clear>)},
    {Py_tp_richcompare, slot(entry<&ref_richcompare>)},
    {Py_tp_hash, slot(&ref_hash_slot)},
    {Py_tp_repr, slot(entry<&ref_repr>)},
    {Py_tp_methods, ref_methods},
    {0, nullptr},
};

PyType_Spec ref_spec = {
    "quorl._quorl.Ref", sizeof(NativeObject<RefObject>), 0, kFinalClass | Py_TPFLAGS_HAVE_GC,
    ref_slots,
};

}  // namespace

TypeCell ref_type(ref_spec);

PyResult<const RefRecord*> downcast_ref(const char* name, PyObject* object) {
  if (!ref_type.contains(object)) {
    return raise_error(PyExc_TypeError, "{} must be a Ref, not {}", name, type_name(object));
  }
  return &ref_record(object);
}

PyResult<PyRef> create_ref_object(RefRecord record, RefHints hints) {
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, ref_type.get());
  PyRef handle;
  if (record.system) {
    QUORL_ASSIGN_OR_RETURN(handle, system_handle(record.system));
  }
  return allocate_from<RefObject>(type, std::move(record), std::move(handle), hints.activation,
                                 std::move(hints.type), nullptr);
}

}  // namespace quorl::py
