/*
 * Runs coroutines on a lane and records how each one ends. A spawn enters the task's state in its
 * io_context's registry, then starts the body; the completion handler stores a failure, takes the
 * state out and opens the latch that joins wait on. The handler's own reference keeps the state
 * alive for that long, while handles reach it weakly and share only the latch and the End record.
 */
#include "net/runtime/task.h"

#include <exception>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

namespace quorl {

struct Task::State {
  explicit State(LaneExecutor lane) : lane(std::move(lane)) {}

  LaneExecutor lane;
  asio::cancellation_signal abort;  // used on the lane only
  Latch ended;
  std::shared_ptr<End> end = std::make_shared<End>();
  std::list<std::shared_ptr<State>>::iterator entry;  // in the registry, under its lock
};

asio::io_context& context_of(const asio::any_io_executor& executor) {
  // The cast is unchecked, so an executor of another kind of context must not come here.
  return static_cast<asio::io_context&>(asio::query(executor, asio::execution::context));
}

namespace {

std::string text_of(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "an exception that is no std::exception";
  }
}

}  // namespace

std::optional<std::string> Task::failure() const {
  // The text is written without a lock; only an open latch makes it fit to read.
  if (!finished()) return std::nullopt;
  return end_->failure;
}

void Task::abort() const {
  // Set before the emission is posted, so that what the body throws on cancellation is not kept as
  // a failure.
  end_->aborted.store(true, std::memory_order_release);
  std::shared_ptr<State> state = state_.lock();
  if (!state) return;
  const LaneExecutor lane = state->lane;
  asio::post(lane, [state = std::move(state)] {
    state->abort.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> Task::join() const { return ended_.wait(); }

Task spawn(const LaneExecutor& lane, asio::awaitable<void> body) {
  return asio::use_service<TaskRegistry>(lane.context()).spawn(lane, std::move(body));
}

Task spawn(asio::io_context& context, asio::awaitable<void> body) {
  return spawn(context.get_executor(), std::move(body));
}

asio::execution_context::id TaskRegistry::id;

TaskRegistry::TaskRegistry(asio::execution_context& context)
    : asio::execution_context::service(context) {}

uint64_t TaskRegistry::alive() const {
  std::lock_guard lock(mutex_);
  return alive_.size();
}

void TaskRegistry::abort_all() {
  std::unique_lock lock(mutex_);
  std::vector<Task> tasks;
  tasks.reserve(alive_.size());
  for (const auto& state : alive_) tasks.push_back(Task(state, state->ended, state->end));
  // Aborting needs no lock: the handles are weak, and a task whose state has gone meanwhile is
  // passed over.
  lock.unlock();
  for (const Task& task : tasks) task.abort();
}

bool TaskRegistry::wait_until_idle(SteadyClock::duration limit) {
  std::unique_lock lock(mutex_);
  return idle_.wait_for(lock, limit, [this] { return alive_.empty(); });
}

Task TaskRegistry::spawn(const LaneExecutor& lane, asio::awaitable<void> body) {
  auto state = std::make_shared<Task::State>(lane);
  {
    // Entered before the start, as the end erases this entry, and unlocked by then, as a body that
    // runs at once may itself spawn here.
    std::lock_guard lock(mutex_);
    state->entry = alive_.insert(alive_.end(), state);
  }
  // Whatever the body throws ends here: co_spawn hands it to this handler,
  // which keeps its text as the task's failure unless the task was aborted.
  asio::co_spawn(lane, std::move(body),
                 asio::bind_cancellation_slot(state->abort.slot(),
                                              [this, state](std::exception_ptr thrown) {
                                                state->abort.slot().clear();
                                                if (thrown && !state->end->aborted.load()) {
                                                  state->end->failure = text_of(thrown);
                                                }
                                                finished(state);
                                              }));
  return Task(state, state->ended, state->end);
}

void TaskRegistry::finished(const std::shared_ptr<Task::State>& task) {
  {
    std::lock_guard lock(mutex_);
    alive_.erase(task->entry);
    // Notified under the lock, so a waiter cannot return while this thread still uses the
    // condition variable.
    if (alive_.empty()) idle_.notify_all();
  }
  task->ended.open();
}

}  // namespace quorl
