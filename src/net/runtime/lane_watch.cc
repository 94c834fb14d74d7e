/*
 * Keeps the permits of a lane's Doorbells and makes the wakes that notifying threads leave to it.
 * The `watched` flag in each permit's shared state tells a notifier which side acts, while the
 * list itself has no lock and belongs to the lane's thread. A round of handlers ends in
 * wake_notified; before blocking comes may_block, and awake after it.
 */
#include "net/runtime/lane_watch.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "net/runtime/doorbell.h"

namespace quorl {
namespace {

thread_local LaneWatch* current_watch = nullptr;

}  // namespace

LaneWatch* LaneWatch::here() { return current_watch; }

bool LaneWatch::notified_here(const WakePermit& permit) {
  const WakePermit::State& state = *permit.state_;
  return state.doorbell != nullptr && state.permit.load(std::memory_order_seq_cst) &&
         state.parked.load(std::memory_order_seq_cst) &&
         state.parked_on.load(std::memory_order_seq_cst) == std::this_thread::get_id();
}

void LaneWatch::add(const WakePermit& permit) {
  permit.state_->watched.store(true, std::memory_order_seq_cst);
  permits_.push_back(permit);
}

void LaneWatch::wake_notified() {
  // A Doorbell that has gone leaves its permit unwatched for good: a
  // Doorbell made on another lane later would find it watched by none.
  std::erase_if(permits_, [](const WakePermit& permit) {
    if (permit.state_->doorbell != nullptr) return false;
    permit.state_->watched.store(false, std::memory_order_seq_cst);
    return true;
  });
  for (const WakePermit& permit : permits_) {
    if (notified_here(permit)) permit.state_->doorbell->wake_here();
  }
}

bool LaneWatch::any_notified() const {
  return std::any_of(permits_.begin(), permits_.end(), &LaneWatch::notified_here);
}

bool LaneWatch::may_block() {
  // Clearing comes before looking: in the other order, a notify landing between the two would
  // still find the Doorbell watched, skip the eventfd and leave the lane blocked on a given
  // permit.
  for (const WakePermit& permit : permits_) {
    permit.state_->watched.store(false, std::memory_order_seq_cst);
  }
  if (!any_notified()) return true;
  awake();
  wake_notified();
  return false;
}

void LaneWatch::awake() {
  for (const WakePermit& permit : permits_) {
    permit.state_->watched.store(true, std::memory_order_seq_cst);
  }
}

LaneWatch::Scope::Scope(LaneWatch& watch) { current_watch = &watch; }

LaneWatch::Scope::~Scope() { current_watch = nullptr; }

}  // namespace quorl
