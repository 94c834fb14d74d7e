/*
 * Carries a node's calls over to the asyncio loop thread as jobs on the inbox. Commands share one
 * path: `post` passes them to wake_inbox, whose job hands them to run_loop_command together with
 * the system. Events, log lines, store requests and the node's failure are posted as jobs of their
 * own, which call into Python directly. A store's result travels the other way, through the
 * completion that the node passed in. Whether the system is alive is tested when a job is posted;
 * a job that needs the system then keeps it alive until it runs or is dropped.
 */
#include "py/bridge/loop_host_bridge.h"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "py/bridge/node_log.h"
#include "py/bridge/observer_events.h"
#include "py/delivery/pending_answers.h"
#include "py/store/store_calls.h"
#include "py/system/loop_commands.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

// Reports the event on the loop when the observer still wants its kind and
// the system still has its loop.
PyStatus run_observer_event(SystemRecord& system, ObserverEvent event) {
  // A system that has lost its loop has nobody left to tell, so the error is cleared and the job
  // still counts as a success.
  PyResult<PyRef> loop = system.system_loop();
  if (!loop.ok()) {
    PyErr_Clear();
    return {};
  }
  // `observe` tested the mask when it posted the event; this second test goes by the mask as it
  // stands when the job runs.
  if (system.event_mask() & event_bit(event)) {
    deliver_event(loop.value().get(), system.observer(), std::move(event));
  }
  return {};
}

// Calls the store for the node; the result goes back to it through
// `answer`. When the call cannot be made at all, the error goes to the
// loop's exception handler and the node's operation fails at its deadline.
PyStatus run_store_request(PyObject* store, const StoreRequest& request, StoreCompletion answer) {
  // The completion moves into the callback, and so is called from wherever invoke_store reports
  // its result. An error returned here means that the call was not made, not that the store
  // failed.
  return invoke_store(store, request.actor, request.key, request.op, request.timeout.as_seconds(),
                      [answer = std::move(answer)](StoreResult result) mutable -> PyStatus {
                        answer(std::move(result));
                        return {};
                      });
}

class LoopHostBridge final : public HostBridge {
 public:
  LoopHostBridge(std::weak_ptr<SystemRecord> system, std::shared_ptr<InboxWaker> waker,
                 std::shared_ptr<PyRef> store)
      : system_(std::move(system)), waker_(std::move(waker)), store_(std::move(store)) {}

  void deliver(Command request, std::optional<DirectGrant> grant) override {
    post(loop_command::Deliver{std::move(request), grant});
  }

  void answer(uint64_t request_id, Outcome outcome) override {
    post(loop_command::Answer{std::move(outcome), request_id});
  }

  void set_members(std::vector<MemberRow> rows) override {
    // The fault is taken before the post, so the rows of a call that throws never reach the loop.
    if (std::shared_ptr<SystemRecord> system = system_.lock(); system && system->take_node_fault()) {
      throw std::runtime_error("the fault that _fault_node asked for");
    }
    post(loop_command::Members{std::move(rows)});
  }

  // The names arrive as views that need not outlive the call, while the job runs later: the
  // command takes copies of them. The same holds for `activate`, `let_go` and `cancel`.
  void learn_type(std::string_view name) override {
    post(loop_command::LearnType{std::string(name)});
  }

  void activate(std::string_view actor, std::string_view key) override {
    post(loop_command::Activate{std::string(actor), std::string(key)});
  }

  void let_go(std::string_view actor, std::string_view key, Move move) override {
    post(loop_command::LetGo{std::string(actor), std::string(key), move});
  }

  void cancel(std::string_view actor, std::string_view key, const RequestRef& target) override {
    post(loop_command::Cancel{target, std::string(actor), std::string(key)});
  }

  void evicted() override { post(loop_command::Evicted{}); }

  // Posts report_node_failure itself instead of a loop command. The job owns both the system and
  // the cause, since the caller may be gone when it runs.
  void node_failed(std::string cause) override {
    std::shared_ptr<SystemRecord> system = system_.lock();
    if (!system) return;
    waker_->post([system = std::move(system), cause = std::move(cause)]() {
      return report_node_failure(system, cause);
    });
  }

  void observe(ObserverEvent event) override {
    std::shared_ptr<SystemRecord> system = system_.lock();
    // Testing the mask here spares the loop a job for an event that the observer did not ask for.
    if (!system || !(system->event_mask() & event_bit(event))) return;
    waker_->post([system = std::move(system), event = std::move(event)]() mutable {
      return run_observer_event(*system, std::move(event));
    });
  }

  void log(LogLevel level, std::string text) override {
    // The job needs nothing of the system, so it does not hold it: a line posted in time is
    // written even if the system goes before the job runs.
    if (system_.expired()) return;
    waker_->post([level, text = std::move(text)] { return log_node_line(level, text); });
  }

  void store(StoreRequest request, StoreCompletion answer) override {
    // Without a store the completion is called at once, on the calling thread and before `store`
    // returns.
    if (!store_) {
      answer(fail(std::string(kNoStore)));
      return;
    }
    // Copies the shared pointer, not the PyRef in it: Python's own reference count, which needs
    // the interpreter lock, is left alone on this thread.
    waker_->post([store = store_, request = std::move(request),
                  answer = std::move(answer)]() mutable -> PyStatus {
      return run_store_request(store->get(), request, std::move(answer));
    });
  }

 private:
  void post(LoopCommand&& command) { wake_inbox(system_, *waker_, std::move(command)); }

  std::weak_ptr<SystemRecord> system_;
  std::shared_ptr<InboxWaker> waker_;
  std::shared_ptr<PyRef> store_;  // empty when the system has no store
};

}  // namespace

PyStatus report_node_failure(const std::shared_ptr<SystemRecord>& system, const std::string& cause) {
  const std::string text = fmt::format("the node of this system has stopped: {}", cause);
  // A failed log line must not stop the rest: its exception is cleared, so that the event and the
  // asks are handled with none pending.
  if (!log_node_line(LogLevel::kError, text).ok()) PyErr_Clear();
  report_event(*system, observer_event::MemberChanged{system->local_node_identity(), MemberStatus::dead,
                                                      MemberStatus::alive});
  fail_pending_asks_for(*system, cause);
  return {};
}

void wake_inbox(const std::weak_ptr<SystemRecord>& system, InboxWaker& waker,
                LoopCommand&& command) {
  std::shared_ptr<SystemRecord> strong = system.lock();
  if (!strong) return;
  // The job takes over the strong reference, so the system cannot go between this post and the run
  // of the command.
  waker.post([system = std::move(strong), command = std::move(command)]() mutable {
    return run_loop_command(std::move(command), system);
  });
}

std::shared_ptr<HostBridge> make_host_bridge(const std::shared_ptr<SystemRecord>& system,
                                             std::shared_ptr<InboxWaker> waker) {
  std::shared_ptr<PyRef> store;
  // Takes a reference of its own to the store. With no store the pointer stays empty, which is
  // what `store` tests.
  if (system->store() != nullptr) store = std::make_shared<PyRef>(PyRef::borrow(system->store()));
  return std::make_shared<LoopHostBridge>(system, std::move(waker), std::move(store));
}

}  // namespace quorl::py
