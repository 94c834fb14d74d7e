#include "py/system/key_calls.h"

#include <utility>

#include "core/placement/pinned_key.h"
#include "core/base/quoted.h"
#include "py/activation/activation.h"
#include "py/activation/collection_runner.h"
#include "py/binding/conversions.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/loop_host_bridge.h"
#include "py/cluster/native_tasks.h"
#include "py/delivery/cancellation.h"
#include "py/delivery/local_delivery.h"
#include "py/delivery/sending.h"
#include "py/schema/schema_object.h"
#include "py/schema/values/value_writer.h"
#include "py/system/ref.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

PyResult<bool> is_instance_of_package(PyObject* object, const char* name) {
  QUORL_ASSIGN_OR_RETURN(PyRef cls, import_attribute("quorl", name));
  const int answer = PyObject_IsInstance(object, cls.get());
  if (answer < 0) return raised();
  return answer == 1;
}

// The address a pinned key names: of a Member's node, of a NodeId, or a
// host:port str.
PyResult<std::string> address_of(PyObject* at) {
  PyRef node = PyRef::borrow(at);
  QUORL_ASSIGN_OR_RETURN(bool member, is_instance_of_package(at, "Member"));
  if (member) {
    QUORL_ASSIGN_OR_RETURN(node, attribute(at, "node"));
  }
  QUORL_ASSIGN_OR_RETURN(bool node_id, is_instance_of_package(node.get(), "NodeId"));
  PyRef address = node.clone();
  if (member || node_id) {
    QUORL_ASSIGN_OR_RETURN(address, attribute(node.get(), "address"));
    if (address.get() == Py_None) {
      QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(at));
      return raise_error(PyExc_ValueError,
                         "at is {}, which has no address: only a node of a cluster runs keys",
                         shown);
    }
    return read_text("address", address.get());
  }
  if (!PyUnicode_Check(at)) {
    QUORL_ASSIGN_OR_RETURN(std::string shown, str_text(at));
    return raise_error(PyExc_TypeError, "at is {}, which is not a Member, a NodeId or a host:port",
                       shown);
  }
  return read_text("at", at);
}

// The key a ref of `type` uses: a pinned type's names the node `at` gives.
PyResult<std::string> resolve_key(const ActorType& type, std::string key, PyObject* at) {
  if (type.options.pinned) {
    if (at == nullptr) {
      return raise_error(PyExc_TypeError,
                         "{} is pinned, so its ref names the node it runs on: pass at=",
                         type.name);
    }
    QUORL_ASSIGN_OR_RETURN(std::string address, address_of(at));
    std::string pinned = pinned_name(address, key);
    std::optional<std::string_view> parsed = pinned_address(pinned);
    if (!parsed || *parsed != address) {
      return raise_error(PyExc_ValueError, "at is {}, which is not the host:port a node advertises",
                         quoted_text(std::string_view(address)));
    }
    return pinned;
  }
  if (at != nullptr) {
    return raise_error(PyExc_TypeError,
                       "{} is placed by the ring, and only a type declared with pinned=True takes "
                       "at=",
                       type.name);
  }
  if (pinned_address(key)) {
    return raise_error(PyExc_ValueError,
                       "{}: the key {} has the form @host:port/name, which only the keys of a "
                       "pinned type have",
                       type.name, quoted_text(std::string_view(key)));
  }
  return key;
}

// The bytes of the state a ref's start gives the key: `initial`, else
// none for a type with a default, else None.
PyResult<std::optional<Bytes>> initial_state_of(const ActorType& type, PyObject* initial) {
  const CompiledSchema& schema = *compiled_schema_of(type.state_schema.get());
  if (initial != nullptr) {
    QUORL_ASSIGN_OR_RETURN(Bytes state,
                           raise_on_fault(encode_row(schema, schema.ir.value_root, initial)));
    return std::optional<Bytes>(std::move(state));
  }
  if (type.initial) return std::optional<Bytes>();
  SchemaResult<Bytes> none = encode_row(schema, schema.ir.value_root, Py_None);
  if (!none.ok()) {
    return raise_error(PyExc_TypeError,
                       "{} has no default initial state, and its state cannot be None: pass "
                       "initial=",
                       type.name);
  }
  return std::optional<Bytes>(std::move(none).value());
}

// The type of `actor` and the key its ref uses, the type learned: what
// `ref` and `placement` begin with on a running system.
struct RefTarget {
  const std::shared_ptr<const ActorType>* type = nullptr;  // held by the actor passed in
  std::string key;
};

PyStatus find_ref_target(SystemRecord& system, PyObject* actor, PyObject* key, PyObject* at,
                         RefTarget& target) {
  QUORL_ASSIGN_OR_RETURN(std::string key_text, read_text("key", key));
  QUORL_TRY(check_not_stopped(system));
  QUORL_TRY(check_loop_open(system));
  QUORL_ASSIGN_OR_RETURN(target.type, held_actor_type(actor));
  QUORL_ASSIGN_OR_RETURN(target.key, resolve_key(**target.type, std::move(key_text), at));
  learn_actor_type(system, actor, *target.type);
  return {};
}

// The key's activation here, found once for a ref: what its start would do.
struct KeyHere {
  PyRef activation;       // none when the key has none here, or the system is stopping
  uint64_t removals = 0;  // the count of removed activations before the look-up
  bool running = false;   // it runs, or its start is under way, and is not ending
  bool takes_state = false;  // it has no state yet, nor one a start gave it
  PyRef given_ref;        // the ref made for it while it ran, when written with the schema asked
};

KeyHere find_key_here(SystemRecord& system, std::string_view actor, std::string_view key,
                      PyObject* schema) {
  KeyHere here;
  if (system.stopping()) return here;
  here.removals = system.activation_removals();
  here.activation = system.find_activation(actor, key);
  if (!here.activation) return here;
  activation_of(here.activation.get()).fields.with([&](const ActivationFields& fields) {
    here.running = fields.phase == Phase::kRunning;
    here.takes_state = !fields.loaded && !fields.initial_state;
    if (fields.given_ref && ref_record(fields.given_ref.get()).schema.get() == schema) {
      here.given_ref = fields.given_ref.clone();
    }
  });
  return here;
}

// The key keeps `ref` to give again; the one it kept before goes after the
// lock, as its deallocation may reach the key.
void keep_given_ref(PyObject* activation, const PyRef& ref) {
  PyRef replaced = activation_of(activation).fields.with(
      [&](ActivationFields& fields) { return std::exchange(fields.given_ref, ref.clone()); });
}

}  // namespace

PyStatus check_not_stopped(const SystemRecord& system) {
  if (system.stopped()) return raise_error(PyExc_RuntimeError, "the system has stopped");
  return {};
}

PyStatus check_loop_open(SystemRecord& system, bool ask_loop) {
  if (system.loop_closed()) return raise_error(PyExc_RuntimeError, "Event loop is closed");
  if (!ask_loop) return {};
  // Called on the loop the system runs on, as nearly every call is, the
  // loop is open; is_closed would run Python code on every tell.
  if (system.entered_on(loop_running_here().get())) return {};
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system.system_loop());
  QUORL_ASSIGN_OR_RETURN(bool closed, loop_closed(loop.get()));
  if (!closed) return {};
  system.set_loop_closed();
  return raise_error(PyExc_RuntimeError, "Event loop is closed");
}

void remember_closed_loop(SystemRecord& system) {
  PyRef raised_before = PyRef::steal(PyErr_GetRaisedException());
  PyResult<PyRef> loop = system.system_loop();
  PyResult<bool> closed = loop.ok() ? loop_closed(loop.value().get()) : PyResult<bool>(raised());
  if (closed.ok() && closed.value()) system.set_loop_closed();
  PyErr_Clear();
  PyErr_SetRaisedException(raised_before.release());
}

PyResult<PyRef> make_ref(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                         PyObject* key, PyObject* initial, PyObject* at) {
  RefTarget target;
  QUORL_TRY(find_ref_target(*system, actor, key, at, target));
  const ActorType& type = **target.type;
  // Without a node every key runs here, and a durable one could not start.
  if (type.options.durable.stores() && !system->has_node() && system->store() == nullptr) {
    return raise_error(PyExc_TypeError, "{} is durable: {}", type.name, kNoStore);
  }
  PyResult<std::optional<Bytes>> state = initial_state_of(type, initial);
  if (!state.ok()) return raised();
  KeyHere here = find_key_here(*system, type.name, target.key, type.message_schema.get());
  // A start that would only find the key running here, with no state to
  // give it, is not made: the ref costs a look-up, and the key keeps its
  // direct path. A start routed through the node would close that path
  // until the node's next delivery.
  const bool starts = !here.running || (here.takes_state && state.value());
  if (!starts && here.given_ref) return std::move(here.given_ref);
  if (starts) {
    Command start = command::Start{type.name, target.key, std::move(state).value()};
    if (here.running) {
      QUORL_TRY(deliver_local(system, std::move(start)));
    } else {
      QUORL_TRY(route_message(system, std::move(start)));
    }
  }
  const NodeIndex messages = compiled_schema_of(type.message_schema.get())->ir.message_root;
  // The ref's first message finds its key and type where make_ref found them.
  RefHints hints;
  if (here.activation) hints.activation = {here.activation.get(), here.removals};
  hints.type = {*target.type, system->types_version()};
  QUORL_ASSIGN_OR_RETURN(
      PyRef ref, create_ref_object(RefRecord{EntityRef{type.name, std::move(target.key)},
                                             type.message_schema.clone(), system, messages},
                                   std::move(hints)));
  if (!starts) keep_given_ref(here.activation.get(), ref);
  return ref;
}

PyResult<PyRef> placement_of(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                             PyObject* key, PyObject* at) {
  RefTarget target;
  QUORL_TRY(find_ref_target(*system, actor, key, at, target));
  QUORL_ASSIGN_OR_RETURN(PyRef future, system->new_loop_future());
  if (std::optional<RunningNode> running = running_node(*system)) {
    spawn_placement_task(*running, (*target.type)->name, std::move(target.key), future.clone());
    return create_awaited_object(std::move(future));
  }
  // Without a node every key is here.
  const NodeId self = system->local_node_identity();
  QUORL_TRY(settle_future(task_answer::Placement{self, {self}}, future.get()));
  return create_awaited_object(std::move(future));
}

PyResult<PyRef> release_key(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                            PyObject* key) {
  QUORL_ASSIGN_OR_RETURN(std::string key_text, read_text("key", key));
  QUORL_TRY(check_not_stopped(*system));
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system->system_loop());
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, actor_type_of(actor));
  QUORL_ASSIGN_OR_RETURN(PyRef released, create_future(loop.get()));
  PyRef activation = system->find_activation(type->name, key_text);
  if (!activation) {
    QUORL_TRY(set_future_result(released.get(), Py_False));
    return create_awaited_object(std::move(released));
  }
  PyRef waiter = activation_of(activation.get()).fields.with([&](ActivationFields& fields) {
    fields.release_waiters.push_back(released.clone());
    if (!enter_phase(fields.phase, Phase::kReleasing)) return PyRef();
    if (!fields.run) return PyRef();
    fields.run->idle_deadline.reset();
    return std::move(fields.run->waiter);
  });
  if (waiter) {
    QUORL_ASSIGN_OR_RETURN(bool done, future_done(waiter.get()));
    if (!done) {
      QUORL_ASSIGN_OR_RETURN(PyRef stop, new_stop_iteration());
      QUORL_TRY(set_future_exception(waiter.get(), stop.get()));
    }
  }
  QUORL_TRY(wake_released_collection(activation.get()));
  return create_awaited_object(std::move(released));
}

PyResult<PyRef> queued_count(SystemRecord& system, PyObject* actor, PyObject* key) {
  QUORL_ASSIGN_OR_RETURN(std::string key_text, read_text("key", key));
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, actor_type_of(actor));
  PyRef activation = system.find_activation(type->name, key_text);
  if (!activation) return PyRef::borrow(Py_None);
  const size_t count = activation_of(activation.get()).fields.with(
      [](ActivationFields& fields) { return fields.mailbox.size(); });
  return checked(PyLong_FromSize_t(count));
}

PyResult<PyRef> chain_texts(SystemRecord& system) {
  QUORL_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const ChainEntry& entry : current_ask_chain(system)) {
    QUORL_ASSIGN_OR_RETURN(PyRef text, new_text(entry.actor + "/" + entry.key));
    QUORL_TRY(checked_status(PyList_Append(list.get(), text.get())));
  }
  return list;
}

PyResult<PyRef> cancel_hook(const std::shared_ptr<SystemRecord>& system, PyObject* actor,
                            PyObject* key, PyObject* reply_to) {
  QUORL_ASSIGN_OR_RETURN(std::string key_text, read_text("key", key));
  QUORL_ASSIGN_OR_RETURN(const RefRecord* ref, downcast_ref("reply_to", reply_to));
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<const ActorType> type, actor_type_of(actor));
  if (ref->target) QUORL_TRY(cancel_request(system, type->name, key_text, *ref->target));
  return PyRef::borrow(Py_None);
}

}  // namespace quorl::py
