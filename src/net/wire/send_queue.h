// SendQueue: the bytes one stream has queued to send and not yet framed.
//
// Small writes are copied into shared segments; a large payload the caller
// hands over is kept as a segment of its own, so that its bytes are copied
// only once, into the frames that carry them. Framed bytes are dropped from
// the front as they go.
#pragma once

#include <cstdint>
#include <deque>

#include "core/bytes.h"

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
  // Drops the next `count` bytes (at most size()).
  void pop(size_t count);

 private:
  // Segments that copies go into are made this large at least, so that
  // small writes share one allocation.
  static constexpr size_t kSegment = 65536;
  static constexpr size_t kHeadSegment = 512;

  std::deque<Bytes> segments_;
  size_t front_taken_ = 0;   // leading bytes of the first segment already popped
  bool last_shared_ = false;  // whether copies may go into the last segment
  uint64_t size_ = 0;
};

}  // namespace quorl
