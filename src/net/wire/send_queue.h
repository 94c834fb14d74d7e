// SendQueue: the bytes one stream has queued to send and not yet framed.
//
// Small writes are copied into shared segments; a large payload the caller
// hands over is kept as a segment of its own. Queued bytes stay where they
// are until dropped, so that a gather write can send them from there.
// Framed bytes are dropped from the front as they go.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/base/bytes.h"

namespace quorl {

class SendQueue {
 public:
  // Copies `bytes` to the end of the queue.
  void append(ByteView bytes);
  // Takes `bytes` over as the queue's last segment.
  void adopt(Bytes bytes);

  // The bytes queued and not yet taken.
  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The next `count` bytes (at most size()) as one view, borrowed from the
  // queue when they lie in one segment, else gathered into `scratch`. Valid
  // until the queue changes.
  ByteView front(size_t count, Bytes& scratch) const;
  // Appends the next `count` bytes (at most size()) to `out`.
  void copy_front(size_t count, Bytes& out) const;
  // Calls `visit(piece)` with each contiguous piece of the next `count`
  // bytes (at most size()), in order. Queued bytes never move: later copies
  // go behind them, into room the segment already has, or into a new one.
  template <class Visit>
  void visit_front(size_t count, Visit&& visit) const {
    size_t skip = front_taken_;
    for (auto segment = segments_.begin(); count > 0; ++segment) {
      const size_t piece = std::min(count, segment->bytes.size() - skip);
      visit(ByteView(segment->bytes.data() + skip, piece));
      count -= piece;
      skip = 0;
    }
  }
  // Drops the next `count` bytes (at most size()). Segments it empties go to
  // `retired` when given, so that views of their bytes stay valid for as
  // long as the caller keeps them; else the last shared one is kept for
  // later copies.
  void pop(size_t count, std::vector<Bytes>* retired = nullptr);

 private:
  // Segments that copies go into are made this large at least, so that
  // small writes share one allocation.
  static constexpr size_t kSegment = 65536;
  static constexpr size_t kHeadSegment = 512;

  struct Segment {
    Bytes bytes;
    bool shared;  // copies go into it; else adopted
  };

  bool last_shared() const { return !segments_.empty() && segments_.back().shared; }

  std::deque<Segment> segments_;
  size_t front_taken_ = 0;  // leading bytes of the first segment already popped
  uint64_t size_ = 0;
};

}  // namespace quorl
