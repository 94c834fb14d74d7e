/*
 * Shares one mutex-guarded State between a writer and its readers, who notice publications by
 * comparing version numbers. Publishing or closing changes the state under the lock, then wakes
 * the waiters.
 */
#include "node/runtime/member_list.h"

namespace quorl {
namespace {

using member_list_detail::State;

// Takes the waiters under the caller's lock but releases it before waking them, since a resumed
// waiter locks the same mutex. The lock is no longer held on return.
void wake_all(State& state, std::unique_lock<std::mutex>& lock) {
  std::vector<WaitQueue::Wake> woken = state.waiters.take_all();
  lock.unlock();
  for (WaitQueue::Wake& wake : woken) wake(std::error_code{});
}

asio::awaitable<bool> wait_past(std::shared_ptr<State> state, uint64_t seen) {
  State* raw = state.get();
  co_await park(std::move(state), &raw->mutex, &raw->waiters,
                [raw, seen] { return raw->version > seen || raw->closed; });
  std::lock_guard lock(raw->mutex);
  // The version decides, not `closed`: with `seen` 3 and version 4 the result is true even if the
  // writer has gone since.
  co_return raw->version > seen;
}

}  // namespace

MemberList::MemberList() : state_(std::make_shared<State>()) { state_->closed = true; }

std::vector<MemberRow> MemberList::rows() const {
  std::lock_guard lock(state_->mutex);
  return state_->rows;
}

uint64_t MemberList::version() const {
  std::lock_guard lock(state_->mutex);
  return state_->version;
}

bool MemberList::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

asio::awaitable<bool> MemberList::changed_after(uint64_t seen) const {
  return wait_past(state_, seen);
}

MemberListWriter::MemberListWriter(std::vector<MemberRow> rows)
    : state_(std::make_shared<State>()) {
  state_->rows = std::move(rows);
}

MemberListWriter::~MemberListWriter() {
  // A moved-from writer holds no state and must not close the cell its successor now writes.
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  state_->closed = true;
  wake_all(*state_, lock);
}

void MemberListWriter::publish(std::vector<MemberRow> rows) {
  // With no reader left nobody would see the rows.
  if (state_.use_count() == 1) return;
  std::unique_lock lock(state_->mutex);
  state_->rows = std::move(rows);
  ++state_->version;
  wake_all(*state_, lock);
}

}  // namespace quorl
