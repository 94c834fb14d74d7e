/*
 * Keeps the state that the Python objects of one system share. Readers get their own copy or
 * reference, taken under the lock of the slot it lives in, so what they do with it happens after
 * the lock. system_loop and system_object raise while their slot is empty, and the clock and
 * future helpers that need the loop pass that error on.
 */
#include "py/system/system_record.h"

#include <utility>

#include "net/runtime/os_random.h"
#include "net/runtime/worker_pool.h"
#include "node/host/observer_event.h"
#include "py/binding/conversions.h"
#include "py/bridge/loop_calls.h"
#include "py/bridge/stock_clock.h"

namespace quorl::py {
namespace {

constexpr size_t kBuckets = 8;

// The reference is taken inside the lock, so a slot emptied right afterwards cannot free the
// object under the caller.
PyResult<PyRef> started(const Guarded<PyRef>& slot) {
  PyRef value = slot.with([](const PyRef& held) { return held.clone(); });
  if (!value) return raise_error(PyExc_RuntimeError, "the system has not started");
  return value;
}

// PyFloat_AsDouble returns -1.0 on failure, which is also a valid number, so the error indicator
// decides: the float -1.0 passes, a str raises.
PyResult<double> seconds_of(PyObject* number) {
  const double seconds = PyFloat_AsDouble(number);
  if (seconds == -1.0 && PyErr_Occurred()) return raised();
  return seconds;
}

}  // namespace

PyResult<double> wall_clock_now() {
  QUORL_ASSIGN_OR_RETURN(PyRef time, import_attribute("time", "time"));
  QUORL_ASSIGN_OR_RETURN(PyRef now, checked(PyObject_CallNoArgs(time.get())));
  return seconds_of(now.get());
}

// Takes over the references to the observer and the store; either may be empty. The random seeds
// make the spread of keys over buckets differ from one record to the next.
SystemRecord::SystemRecord(SystemOptions options, NodeId identity, PyRef observer, PyRef store,
                           std::shared_ptr<WorkerPool> runtime)
    : types(SeededHash::random()),
      cancelled_requests(kBuckets, SeededHash::random()),
      activations(kBuckets, SeededHash::random()),
      sender_hash(SeededHash::random()),
      options_(std::move(options)),
      observer_(std::move(observer)),
      store_(std::move(store)),
      runtime_(std::move(runtime)),
      identity_(std::move(identity)),
      hold_counter_(random_u64()),
      event_mask_(event_bits::kAll) {}

SystemRecord::~SystemRecord() = default;

// The visits run under the tables' locks: visiting runs no Python code.
int SystemRecord::visit_references(visitproc visit, void* arg) const {
  // A nonzero status ends the walk and is returned unchanged, as the collector's traverse protocol
  // requires.
  for (PyObject* member : {observer_.get(), store_.get()}) {
    if (member == nullptr) continue;
    if (int status = visit(member, arg)) return status;
  }
  if (int status = cluster_object.with(
          [&](const PyRef& cluster) { return cluster ? visit(cluster.get(), arg) : 0; })) {
    return status;
  }
  return types.with([&](const TypeTable& table) {
    for (const auto& [name, entry] : table.types) {
      if (int status = visit(entry.object.get(), arg)) return status;
    }
    return 0;
  });
}

// What is dropped leaves its table first and goes after the lock: its
// deallocation may run Python code that reaches the table again.
void SystemRecord::drop_references() {
  PyRef observer = std::move(observer_);
  PyRef store = std::move(store_);
  PyRef cluster = cluster_object.with([](PyRef& held) { return std::move(held); });
  // The empty table is built with the old one's hash function, so the seed carries over. The
  // change is counted under the same lock that guards the swap.
  auto known = types.with([this](TypeTable& table) {
    count_types_change();
    return std::exchange(table.types, decltype(table.types)(0, table.types.hash_function()));
  });
}

NodeId SystemRecord::local_node_identity() const {
  return identity_.with([](const NodeId& identity) { return identity; });
}

void SystemRecord::set_identity(NodeId identity) {
  identity_.with([&](NodeId& held) { held = std::move(identity); });
}

std::optional<NodeHandle> SystemRecord::node_handle() const {
  return node_slot.with([](const std::optional<NodeHandle>& handle) { return handle; });
}

bool SystemRecord::has_node() const { return node_slot.present(); }

PyResult<PyRef> SystemRecord::system_loop() const { return started(loop_slot); }

// The address is stored before the move empties `loop`. The old loop is returned, not released
// here, so its deallocation cannot run under the lock.
PyRef SystemRecord::replace_loop(PyRef loop) {
  return loop_slot.with([&](PyRef& held) {
    loop_address_.store(loop.get(), std::memory_order_relaxed);
    return std::exchange(held, std::move(loop));
  });
}

PyResult<PyRef> SystemRecord::system_object() const { return started(system_slot); }

// One reading serves a whole Python entry: if the first call in entry 7 reads 12.5, later calls in
// entry 7 return 12.5 however long it runs. Entry 0 never matches and reads the clock each time. A
// failed read leaves the kept one as it was.
PyResult<double> SystemRecord::loop_time() const {
  const uint64_t entry = python_entry();
  if (entry != 0 && entry == time_entry_) return time_read_;
  QUORL_ASSIGN_OR_RETURN(double now, loop_time_now());
  time_entry_ = entry;
  time_read_ = now;
  return now;
}

PyResult<double> SystemRecord::loop_time_now() const {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system_loop());
  return stock_clock_ ? read_stock_clock(loop.get()) : loop_clock(loop.get());
}

PyResult<PyRef> SystemRecord::new_loop_future() const {
  QUORL_ASSIGN_OR_RETURN(PyRef loop, system_loop());
  return create_future(loop.get());
}

// The view is looked up without building an owning key. A miss gives an empty reference and sets
// no Python error; a hit stays valid for the caller even if the entry then leaves the table.
PyRef SystemRecord::find_activation(std::string_view actor, std::string_view key) {
  return activations.with([&](const ActivationTable& table) {
    auto found = table.find(ActorKeyView{actor, key});
    return found == table.end() ? PyRef() : found->second.clone();
  });
}

}  // namespace quorl::py
