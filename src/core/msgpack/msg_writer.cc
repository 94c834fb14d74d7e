/*
 * Grows the buffer behind MsgWriter: short writes fill room that is already part of the buffer's
 * size, long ones are inserted at the end.
 */
#include "core/msgpack/msg_writer.h"

#include <algorithm>

namespace quorl {

void MsgWriter::reserve_more(size_t count) {
  const size_t wanted = size_ + count;
  if (buffer_.capacity() >= wanted) {
    buffer_.resize(buffer_.capacity());
  } else {
    // With 60 bytes written, capacity 64 and 10 more wanted, this takes 128.
    buffer_.resize(std::max({wanted, buffer_.capacity() * 2, size_t{64}}));
  }
}

void MsgWriter::append_long(ByteView header, ByteView body) {
  buffer_.resize(size_);  // keeps the capacity
  const size_t wanted = size_ + header.size() + body.size();
  if (buffer_.capacity() < wanted) buffer_.reserve(std::max(wanted, buffer_.capacity() * 2));
  buffer_.insert(buffer_.end(), header.begin(), header.end());
  buffer_.insert(buffer_.end(), body.begin(), body.end());
  size_ = buffer_.size();
}

}  // namespace quorl
