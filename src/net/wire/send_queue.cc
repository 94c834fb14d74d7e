#include "net/wire/send_queue.h"

#include <algorithm>
#include <cstring>

namespace quorl {

void SendQueue::append(ByteView bytes) {
  if (bytes.empty()) return;
  if (!last_shared_ || segments_.back().capacity() - segments_.back().size() < bytes.size()) {
    // Behind an adopted payload, copies are most likely the head of the
    // next record only, before another adopted payload.
    const bool behind_adopted = !segments_.empty() && !last_shared_;
    Bytes segment;
    segment.reserve(std::max(behind_adopted ? kHeadSegment : kSegment, bytes.size()));
    segments_.push_back(std::move(segment));
    last_shared_ = true;
  }
  Bytes& last = segments_.back();
  last.insert(last.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void SendQueue::adopt(Bytes bytes) {
  if (bytes.empty()) return;
  // A shared segment kept empty for later copies would only stand in front.
  if (!segments_.empty() && segments_.back().empty()) segments_.pop_back();
  size_ += bytes.size();
  segments_.push_back(std::move(bytes));
  last_shared_ = false;
}

ByteView SendQueue::front(size_t count, Bytes& scratch) const {
  if (count == 0) return {};
  const Bytes& first = segments_.front();
  if (first.size() - front_taken_ >= count) return ByteView(first).subspan(front_taken_, count);
  scratch.clear();
  copy_front(count, scratch);
  return scratch;
}

void SendQueue::copy_front(size_t count, Bytes& out) const {
  size_t skip = front_taken_;
  for (auto segment = segments_.begin(); count > 0; ++segment) {
    const size_t piece = std::min(count, segment->size() - skip);
    out.insert(out.end(), segment->begin() + static_cast<ptrdiff_t>(skip),
               segment->begin() + static_cast<ptrdiff_t>(skip + piece));
    count -= piece;
    skip = 0;
  }
}

void SendQueue::pop(size_t count) {
  size_ -= count;
  while (count > 0) {
    Bytes& first = segments_.front();
    const size_t piece = std::min(count, first.size() - front_taken_);
    front_taken_ += piece;
    count -= piece;
    if (front_taken_ < first.size()) break;
    front_taken_ = 0;
    if (segments_.size() == 1 && last_shared_) {
      first.clear();  // kept, with its capacity, for the next copies
    } else {
      segments_.pop_front();
    }
  }
}

}  // namespace quorl
