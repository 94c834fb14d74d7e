/*
 * Keeps a queue's head and tail and answers Advance with the pair as it stands afterwards.
 * Positions are merged by maximum, so repeated or late messages do no harm to the order.
 */
#include "collections/queue.h"

#include <algorithm>

#include "collections/collection_message.h"
#include "collections/queue_message.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {

QueuePositions queue_positions(const PageMap& pages) {
  return {read_i64_page(pages, "head").value_or(0), read_i64_page(pages, "tail").value_or(0)};
}

PageMap queue_pages(QueuePositions positions) {
  PageMap pages;
  pages.emplace("head", encode_int(positions.head));
  pages.emplace("tail", encode_int(positions.tail));
  return pages;
}

PageMap QueueBehavior::initial_pages() const { return queue_pages({}); }

std::optional<CollectionOutcome> QueueBehavior::handle(const PageMap& pages,
                                                       const CollectionInput& input, double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_queue_message(*bytes);
  if (!message.ok() || message->operation != "Advance") return std::nullopt;

  const QueuePositions read = queue_positions(pages);
  QueuePositions moved = read;
  // An absent field leaves its position alone, and a smaller one has no effect.
  if (message->head) moved.head = std::max(moved.head, *message->head);
  if (message->tail) moved.tail = std::max(moved.tail, *message->tail);
  // Must follow both merges: from head 3 and tail 5, an Advance to head 8 alone gives 8 and 8.
  moved.tail = std::max(moved.tail, moved.head);

  CollectionOutcome outcome;
  // No page write is asked for when nothing moved, so an Advance naming no position acts as a
  // read.
  if (moved != read) outcome.pages = queue_pages(moved);
  MsgWriter reply;
  reply.write_array_header(2);
  reply.write_i64(moved.head);
  reply.write_i64(moved.tail);
  outcome.sends.push_back({std::move(message->reply_to), reply.take()});
  return outcome;
}

}  // namespace quorl
