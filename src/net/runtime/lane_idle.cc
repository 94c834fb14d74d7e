#include "net/runtime/lane_idle.h"

#include <utility>

namespace quorl {
namespace {

thread_local LaneIdle* current_lane = nullptr;

}  // namespace

LaneIdle* LaneIdle::here() { return current_lane; }

bool LaneIdle::run() {
  if (due_.empty()) return false;
  // Work may defer more while it runs: that runs at the next idle moment.
  std::swap(running_, due_);
  for (std::shared_ptr<Work>& work : running_) {
    try {
      work->on_lane_idle();
    } catch (...) {
      // Work reports its own failures; a throw must not end the lane.
    }
  }
  running_.clear();
  return true;
}

LaneIdle::Scope::Scope(LaneIdle& lane) { current_lane = &lane; }

LaneIdle::Scope::~Scope() { current_lane = nullptr; }

}  // namespace quorl
