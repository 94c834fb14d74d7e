#include "net/wire/send_queue.h"

namespace quorl {

void SendQueue::append(ByteView bytes) {
  if (bytes.empty()) return;
  if (!last_shared() ||
      segments_.back().bytes.capacity() - segments_.back().bytes.size() < bytes.size()) {
    // Behind an adopted payload, copies are most likely the head of the
    // next record only, before another adopted payload.
    const bool behind_adopted = !segments_.empty() && !last_shared();
    Bytes segment;
    segment.reserve(std::max(behind_adopted ? kHeadSegment : kSegment, bytes.size()));
    segments_.push_back(Segment{std::move(segment), true});
  }
  Bytes& last = segments_.back().bytes;
  last.insert(last.end(), bytes.begin(), bytes.end());
  size_ += bytes.size();
}

void SendQueue::adopt(Bytes bytes) {
  if (bytes.empty()) return;
  // A shared segment kept empty for later copies would only stand in front.
  if (last_shared() && segments_.back().bytes.empty()) segments_.pop_back();
  size_ += bytes.size();
  segments_.push_back(Segment{std::move(bytes), false});
}

ByteView SendQueue::front(size_t count, Bytes& scratch) const {
  if (count == 0) return {};
  const Bytes& first = segments_.front().bytes;
  if (first.size() - front_taken_ >= count) return ByteView(first).subspan(front_taken_, count);
  scratch.clear();
  copy_front(count, scratch);
  return scratch;
}

void SendQueue::copy_front(size_t count, Bytes& out) const {
  visit_front(count, [&](ByteView piece) { out.insert(out.end(), piece.begin(), piece.end()); });
}

void SendQueue::pop(size_t count, std::vector<Bytes>* retired) {
  size_ -= count;
  while (count > 0) {
    Segment& first = segments_.front();
    const size_t piece = std::min(count, first.bytes.size() - front_taken_);
    front_taken_ += piece;
    count -= piece;
    if (front_taken_ < first.bytes.size()) break;
    front_taken_ = 0;
    if (retired) {
      retired->push_back(std::move(first.bytes));
      segments_.pop_front();
    } else if (segments_.size() == 1 && first.shared) {
      first.bytes.clear();  // kept, with its capacity, for the next copies
    } else {
      segments_.pop_front();
    }
  }
}

}  // namespace quorl
