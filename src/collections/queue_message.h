// The messages of the queue and its segments, which share one set of fields.
#pragma once

#include <optional>
#include <string_view>

#include "collections/collection.h"
#include "core/msgpack/msg_reader.h"

namespace quorl {

struct QueueMessage {
  std::string_view operation;
  RequestRef reply_to;
  std::optional<ByteView> value;    // the item to offer
  std::optional<int64_t> limit;     // how many items to take
  std::optional<int64_t> at;        // the segment's position in the queue
  std::optional<RequestRef> index;  // the queue key
  std::optional<int64_t> head;
  std::optional<int64_t> tail;
};

// Every operation of both types needs "reply_to": a message without one does
// not read.
MsgResult<QueueMessage> read_queue_message(ByteView bytes);

}  // namespace quorl
