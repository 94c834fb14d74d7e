/*
 * Decodes queue messages into one QueueMessage with a slot for each known field. It does not check
 * which fields an operation needs; only reply_to is required here.
 */
#include "collections/queue_message.h"

#include "collections/collection_message.h"

namespace quorl {

MsgResult<QueueMessage> read_queue_message(ByteView bytes) {
  QueueMessage message;
  // Kept apart because the message's own reply_to is not optional and could not show that the
  // field was missing.
  std::optional<RequestRef> reply_to;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "reply_to") return read_ref_or_nil_field(reader, reply_to);
        if (key == "value") return read_bin_field(reader, message.value);
        if (key == "limit") return read_i64_field(reader, message.limit);
        if (key == "at") return read_i64_field(reader, message.at);
        if (key == "index") return read_ref_field(reader, message.index);
        if (key == "head") return read_i64_field(reader, message.head);
        if (key == "tail") return read_i64_field(reader, message.tail);
        return reader.skip_value();
      }));
  // A nil reply_to fails just like an absent one.
  if (!reply_to) return fail(PayloadError::truncated());
  message.reply_to = std::move(*reply_to);
  return message;
}

}  // namespace quorl
