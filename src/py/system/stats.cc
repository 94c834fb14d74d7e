/*
 * Builds the quorl.Stats object that describes a system at work. The numbers are first gathered
 * into plain native structs and only then turned into Python objects, so the imports and
 * constructor calls, which can run Python code, happen with none of the locks taken for counting
 * still held.
 */
#include "py/system/stats.h"

#include <algorithm>
#include <map>
#include <string>

#include "net/pool.h"
#include "py/activation/activation.h"
#include "py/binding/conversions.h"
#include "py/delivery/pending_answers.h"
#include "py/system/key_calls.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct TypeCounts {
  uint64_t activations = 0;
  uint64_t queued = 0;
  uint64_t largest_mailbox = 0;
};

struct Counts {
  // In byte order of the type names.
  std::map<std::string, TypeCounts, std::less<>> actors;
  uint64_t asks_in_flight = 0;
  uint64_t writes_confirmed = 0;
  uint64_t writes_failed = 0;
  uint64_t payloads_dropped = 0;
  PoolStats pool;
};

// Every lock is taken alone and let go before the next one.
Counts take_counts(SystemRecord& system) {
  // Since the locks are not held together, the figures belong to slightly different moments: a
  // message may leave a mailbox between two reads. Sums across fields need not agree exactly.
  Counts counts;
  system.types.with([&](const TypeTable& table) {
    // Entering the known types first lists a type without activations too, with three zeros.
    for (const auto& entry : table.types) counts.actors.try_emplace(entry.first);
  });
  // The snapshot holds references, which keep each activation alive while its mailbox is measured.
  for (PyRef& activation_object : snapshot_activations(system)) {
    ActivationRecord& activation = activation_of(activation_object.get());
    const uint64_t waiting =
        activation.fields.with([](ActivationFields& fields) { return fields.mailbox.size(); });
    // Adds the entry if the type was not in the table. Mailboxes of 3, 0 and 5 messages give
    // activations 3, queued 8 and largest_mailbox 5.
    TypeCounts& type = counts.actors[activation.actor];
    type.activations += 1;
    type.queued += waiting;
    type.largest_mailbox = std::max(type.largest_mailbox, waiting);
  }
  counts.asks_in_flight =
      system.pending_answers.with([](const PendingAnswers& pending) { return pending.entries.size(); });
  if (std::optional<NodeHandle> handle = system.node_handle()) {
    counts.pool = handle->pool()->stats();
    // Relaxed loads give a whole value for each counter but no order between them.
    counts.writes_confirmed = handle->counters()->writes_confirmed.load(std::memory_order_relaxed);
    counts.writes_failed = handle->counters()->writes_failed.load(std::memory_order_relaxed);
    counts.payloads_dropped = handle->node_counters().payloads_dropped.load(std::memory_order_relaxed);
  } else {
    // Without a node only confirmed writes are counted; writes_failed and payloads_dropped keep
    // their 0.
    counts.writes_confirmed = system.local_writes_confirmed();
  }
  return counts;
}

PyStatus set_count(PyObject* dict, const char* name, uint64_t count) {
  // The dict takes a reference of its own, so `value` can release its one on return.
  QUORL_ASSIGN_OR_RETURN(PyRef value, checked(PyLong_FromUnsignedLongLong(count)));
  return checked_status(PyDict_SetItemString(dict, name, value.get()));
}

}  // namespace

PyResult<PyRef> build_stats(SystemRecord& system) {
  QUORL_TRY(check_not_stopped(system));
  // The loop itself is not used: the call is made for its failure, which ends the request before
  // anything is counted.
  QUORL_TRY(system.system_loop());
  const Counts counts = take_counts(system);

  QUORL_ASSIGN_OR_RETURN(PyRef actor_stats, import_attribute("quorl", "ActorStats"));
  QUORL_ASSIGN_OR_RETURN(PyRef actors, checked(PyDict_New()));
  for (const auto& [name, type] : counts.actors) {
    // "K" reads an unsigned long long from the variable arguments, hence the casts: uint64_t may
    // be a different type. The order is that of ActorStats's positional parameters.
    QUORL_ASSIGN_OR_RETURN(PyRef entry,
                           checked(PyObject_CallFunction(actor_stats.get(), "KKK",
                                                         static_cast<unsigned long long>(type.activations),
                                                         static_cast<unsigned long long>(type.queued),
                                                         static_cast<unsigned long long>(type.largest_mailbox))));
    QUORL_ASSIGN_OR_RETURN(PyRef key, new_text(name));
    QUORL_TRY(checked_status(PyDict_SetItem(actors.get(), key.get(), entry.get())));
  }

  QUORL_ASSIGN_OR_RETURN(PyRef keywords, checked(PyDict_New()));
  QUORL_TRY(checked_status(PyDict_SetItemString(keywords.get(), "actors", actors.get())));
  QUORL_TRY(set_count(keywords.get(), "asks_in_flight", counts.asks_in_flight));
  QUORL_TRY(set_count(keywords.get(), "writes_confirmed", counts.writes_confirmed));
  QUORL_TRY(set_count(keywords.get(), "writes_failed", counts.writes_failed));
  QUORL_TRY(set_count(keywords.get(), "connections", counts.pool.connections));
  QUORL_TRY(set_count(keywords.get(), "bytes_sent", counts.pool.bytes_sent));
  QUORL_TRY(set_count(keywords.get(), "bytes_received", counts.pool.bytes_received));
  QUORL_TRY(set_count(keywords.get(), "payloads_dropped", counts.payloads_dropped));

  QUORL_ASSIGN_OR_RETURN(PyRef stats_class, import_attribute("quorl", "Stats"));
  // PyObject_Call needs a tuple even when all the arguments are keywords. The keys set above must
  // therefore match the parameter names of quorl.Stats.
  QUORL_ASSIGN_OR_RETURN(PyRef no_arguments, checked(PyTuple_New(0)));
  return checked(PyObject_Call(stats_class.get(), no_arguments.get(), keywords.get()));
}

}  // namespace quorl::py
