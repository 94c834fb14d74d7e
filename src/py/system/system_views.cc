/*
 * Answers a program's questions about its system by turning C++ state into Python objects. The
 * members, the mailbox sizes and the durable states are copied out through their guards first, and
 * the Python objects are built from those copies, so no guard is held while Python code runs. The
 * three synchronous views begin with check_running; stored_keys leans on new_loop_future for its
 * error instead and hands back an Awaited, because a running node answers it later. A failed step
 * returns its error at once, and the partly built list is dropped with it.
 */
#include "py/system/system_views.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/membership/member_record.h"
#include "py/activation/activation.h"
#include "py/binding/conversions.h"
#include "py/bridge/awaited.h"
#include "py/bridge/future_glue.h"
#include "py/cluster/native_tasks.h"
#include "py/delivery/pending_answers.h"
#include "py/system/key_calls.h"
#include "py/system/node_values.h"
#include "py/system/system_record.h"
#include "py/types/type_table.h"

namespace quorl::py {
namespace {

// The checks of the methods that need a live system.
PyStatus check_running(const SystemRecord& system) {
  // A stopped system is refused first, so that its error wins over the one for a missing loop. The
  // loop itself is not used: system_loop is called for its error alone.
  QUORL_TRY(check_not_stopped(system));
  QUORL_TRY(system.system_loop());
  return {};
}

// Plain copies of what one Activation shows, so that the rows can be sorted and turned into Python
// objects without going back to the activations.
struct ActivationRow {
  std::string actor;
  std::string key;
  double started_at = 0;
  size_t mailbox = 0;
};

// callable(*args)
PyResult<PyRef> call(PyObject* callable, std::initializer_list<PyObject*> args) {
  QUORL_ASSIGN_OR_RETURN(PyRef tuple, checked(PyTuple_New(static_cast<Py_ssize_t>(args.size()))));
  Py_ssize_t index = 0;
  for (PyObject* arg : args) {
    // PyTuple_SetItem takes over the reference it is given, while the arguments are only borrowed
    // from the caller, so each one needs a reference of its own first.
    Py_IncRef(arg);
    PyTuple_SetItem(tuple.get(), index++, arg);
  }
  return checked(PyObject_Call(callable, tuple.get(), nullptr));
}

// The two Python callables come from the caller, which looks them up once for a whole list of
// members rather than once for each row.
PyResult<PyRef> make_member(PyObject* member_class, PyObject* frozenset, const NodeId& node,
                            MemberStatus status, const std::vector<std::string>& types) {
  QUORL_ASSIGN_OR_RETURN(PyRef node_id, make_node_id(node));
  QUORL_ASSIGN_OR_RETURN(PyRef status_text, new_text(member_status_name(status)));
  QUORL_ASSIGN_OR_RETURN(PyRef names, checked(PyList_New(0)));
  for (const std::string& type : types) {
    QUORL_ASSIGN_OR_RETURN(PyRef name, new_text(type));
    QUORL_TRY(checked_status(PyList_Append(names.get(), name.get())));
  }
  // The names pass through a list only to have something to iterate: frozenset(names) also folds a
  // name that occurs twice into one.
  QUORL_ASSIGN_OR_RETURN(PyRef type_set, call(frozenset, {names.get()}));
  return call(member_class, {node_id.get(), status_text.get(), type_set.get()});
}

}  // namespace

PyResult<PyRef> activation_list(SystemRecord& system) {
  QUORL_TRY(check_running(system));
  std::vector<ActivationRow> rows;
  for (PyRef& activation_object : snapshot_activations(system)) {
    ActivationRecord& activation = activation_of(activation_object.get());
    // Each mailbox is measured under the guard of its own activation, one after another, so the
    // sizes in one list need not belong to a single moment.
    const size_t mailbox =
        activation.fields.with([](ActivationFields& fields) { return fields.mailbox.size(); });
    rows.push_back({activation.actor, activation.key, activation.started_at, mailbox});
  }
  // Compares the type name first and the key only on a tie, both bytewise: ("a", "z") comes before
  // ("b", "a"), and "B" before "a".
  std::sort(rows.begin(), rows.end(), [](const ActivationRow& a, const ActivationRow& b) {
    return std::tie(a.actor, a.key) < std::tie(b.actor, b.key);
  });
  QUORL_ASSIGN_OR_RETURN(PyRef activation_class, import_attribute("quorl", "Activation"));
  QUORL_ASSIGN_OR_RETURN(PyRef datetime, import_attribute("datetime", "datetime"));
  QUORL_ASSIGN_OR_RETURN(PyRef fromtimestamp, attribute(datetime.get(), "fromtimestamp"));
  QUORL_ASSIGN_OR_RETURN(PyRef timezone, import_attribute("datetime", "timezone"));
  QUORL_ASSIGN_OR_RETURN(PyRef utc, attribute(timezone.get(), "utc"));
  QUORL_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  for (const ActivationRow& row : rows) {
    QUORL_ASSIGN_OR_RETURN(PyRef seconds, checked(PyFloat_FromDouble(row.started_at)));
    // With utc passed, fromtimestamp returns an aware datetime; without it the result would be
    // naive and in the machine's local time.
    QUORL_ASSIGN_OR_RETURN(PyRef started, call(fromtimestamp.get(), {seconds.get(), utc.get()}));
    QUORL_ASSIGN_OR_RETURN(PyRef actor, new_text(row.actor));
    QUORL_ASSIGN_OR_RETURN(PyRef key, new_text(row.key));
    QUORL_ASSIGN_OR_RETURN(PyRef mailbox, checked(PyLong_FromSize_t(row.mailbox)));
    QUORL_ASSIGN_OR_RETURN(
        PyRef made,
        call(activation_class.get(), {actor.get(), key.get(), started.get(), mailbox.get()}));
    QUORL_TRY(checked_status(PyList_Append(list.get(), made.get())));
  }
  return list;
}

PyResult<PyRef> node_of(SystemRecord& system) {
  QUORL_TRY(check_running(system));
  return make_node_id(system.local_node_identity());
}

PyResult<PyRef> list_members(SystemRecord& system) {
  QUORL_TRY(check_running(system));
  QUORL_ASSIGN_OR_RETURN(PyRef member_class, import_attribute("quorl", "Member"));
  QUORL_ASSIGN_OR_RETURN(PyRef frozenset, import_attribute("builtins", "frozenset"));
  // The lambda returns the vector by value, so the rows are a copy and a change of membership
  // cannot disturb the loop below.
  std::vector<MemberRow> rows =
      system.members.with([](const std::vector<MemberRow>& members) { return members; });
  QUORL_ASSIGN_OR_RETURN(PyRef list, checked(PyList_New(0)));
  // No rows can mean two things. With a node the list stays empty, as the node has reported no
  // members; without one the system stands in as its own single member.
  if (rows.empty()) {
    if (system.node_handle()) return list;
    std::vector<std::string> names;
    for (TypeSettings& settings : known_type_names(system))
      names.push_back(std::move(settings.name));
    QUORL_ASSIGN_OR_RETURN(
        PyRef itself, make_member(member_class.get(), frozenset.get(), system.local_node_identity(),
                                  MemberStatus::alive, names));
    QUORL_TRY(checked_status(PyList_Append(list.get(), itself.get())));
    return list;
  }
  for (const MemberRow& row : rows) {
    const std::vector<std::string> names(row.types.begin(), row.types.end());
    QUORL_ASSIGN_OR_RETURN(PyRef member, make_member(member_class.get(), frozenset.get(), row.node,
                                                     row.status, names));
    QUORL_TRY(checked_status(PyList_Append(list.get(), member.get())));
  }
  return list;
}

PyResult<PyRef> stored_keys(const std::shared_ptr<SystemRecord>& system) {
  QUORL_ASSIGN_OR_RETURN(PyRef future, system->new_loop_future());
  // The task gets a second reference to the future and settles it later, while the Awaited built
  // here waits on the first.
  if (std::optional<RunningNode> running = running_node(*system)) {
    spawn_stored_task(*running, future.clone());
    return create_awaited_object(std::move(future));
  }
  std::vector<KeyListing> keys =
      system->durable_states.with([](const DurableStates& states) { return states.list(); });
  // Without a node the answer is at hand, so the future is settled before it is wrapped, and the
  // caller awaits the same kind of object in both cases.
  QUORL_TRY(settle_future(task_answer::StoredList{std::move(keys)}, future.get()));
  return create_awaited_object(std::move(future));
}

}  // namespace quorl::py
