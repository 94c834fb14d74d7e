/*
 * Grows the writer's buffer by at least doubling it, from 64 bytes.
 */
#include "core/msg_writer.h"

#include <algorithm>

namespace quorl {

void MsgWriter::reserve_more(size_t count) {
  const size_t wanted = size_ + count;
  buffer_.resize(std::max({wanted, buffer_.size() * 2, size_t{64}}));
}

}  // namespace quorl
