/*
 * Serves one segment of a queue by loading its pages into a QueueSegment, running the operation on
 * a copy and writing new pages when something changed. For Offer, Take and Peek a segment without
 * pages needs two passes: the first only sends a question to the queue key, and the second,
 * holding the answer, either replies as used up or runs the operation. Items stay views of the
 * pages or the message throughout, so the reply and the new pages are encoded before handle
 * returns.
 */
#include "collections/queue_segment.h"

#include <algorithm>

#include "collections/collection_message.h"
#include "collections/queue_message.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {
namespace {

// Lets handle leave the pages alone after an operation that changed nothing, such as a Peek.
bool same_segment(const QueueSegment& a, const QueueSegment& b) {
  return a.taken == b.taken && a.sealed == b.sealed &&
         std::equal(a.items.begin(), a.items.end(), b.items.begin(), b.items.end(), same_bytes);
}

// The reply of Take and Peek: (items, sealed).
Bytes items_reply(std::span<const ByteView> items, bool sealed) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_array_header(static_cast<uint32_t>(items.size()));
  for (const ByteView item : items) writer.write_bin(item);
  writer.write_bool(sealed);
  return writer.take();
}

// The queue's answer to Advance: (head, tail, ...). Gives the tail.
MsgResult<int64_t> read_tail(ByteView answer) {
  MsgReader reader(answer);
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count < 2) return fail(PayloadError::out_of_range());
  // The head comes first and is read only to step past it; elements after the tail stay unread.
  QUORL_TRY(reader.read_i64());
  return reader.read_i64();
}

// Advance with head and tail 0: reads the queue's positions, changing nothing.
Bytes read_positions_message(const RequestRef& reply_to) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str("Advance");
  writer.write_map_header(3);
  writer.write_str("reply_to");
  write_ref(writer, reply_to);
  writer.write_str("head");
  writer.write_i64(0);
  writer.write_str("tail");
  writer.write_i64(0);
  return writer.take();
}

// Runs one operation on `segment`; none for an unknown one or a missing field.
std::optional<Bytes> run_operation(QueueSegment& segment, const QueueMessage& message) {
  const std::string_view operation = message.operation;
  const size_t count = segment.items.size();
  // Items already taken may still be stored, so count alone does not tell how many are left.
  const auto taken = static_cast<uint64_t>(segment.taken);
  if (operation == "Offer") {
    if (!message.value) return std::nullopt;
    if (segment.sealed) return encode_bool(false);
    // The sum includes taken items that are still stored. With 65000 bytes stored, an item of 600
    // makes 65600, over 65536, so the segment seals itself and the item is not stored.
    size_t total = message.value->size();
    for (const ByteView item : segment.items) total += item.size();
    if (count > 0 && total > kSegmentBytes) {
      segment.sealed = true;
      return encode_bool(false);
    }
    segment.items.push_back(*message.value);
    // Seals together with the item that reaches a limit: the 1024th stored item is accepted, and
    // the next Offer is refused.
    if (count + 1 >= kSegmentItems || total >= kSegmentBytes) segment.sealed = true;
    return encode_bool(true);
  }
  if (operation == "Take") {
    // A missing, zero or negative limit takes nothing.
    const uint64_t limit = message.limit && *message.limit > 0 ? *message.limit : 0;
    const uint64_t start = std::min<uint64_t>(count, taken);
    const uint64_t end = std::min<uint64_t>(count, start + limit);
    // Must be encoded before the erase below, which moves the items this span looks at.
    Bytes reply = items_reply(std::span(segment.items).subspan(start, end - start), segment.sealed);
    segment.taken = static_cast<int64_t>(end);
    // Drops the taken items only when they are at least half of those stored, so the rest are not
    // shifted on every Take. With 10 items and 2 taken, a limit of 2 gives end 4 and just sets
    // taken to 4; a limit of 3 gives end 5, erases five items and sets taken to 0.
    if (2 * end >= count) {
      segment.items.erase(segment.items.begin(), segment.items.begin() + end);
      segment.taken = 0;
    }
    return reply;
  }
  if (operation == "Peek") {
    std::span<const ByteView> next;
    if (taken < count) next = std::span(segment.items).subspan(taken, 1);
    return items_reply(next, segment.sealed);
  }
  if (operation == "Size") {
    return encode_int(taken < count ? static_cast<int64_t>(count - taken) : 0);
  }
  if (operation == "Clear") {
    // The sealed flag stays, so a sealed segment refuses offers after a Clear too.
    segment.items.clear();
    segment.taken = 0;
    return encode_nil();
  }
  return std::nullopt;
}

// Size and Clear do without the queue's answer: with no pages they find no items, reply 0 or nil,
// and write nothing.
bool asks_the_queue_first(std::string_view operation) {
  return operation == "Offer" || operation == "Take" || operation == "Peek";
}

}  // namespace

QueueSegment read_queue_segment(const PageMap& pages) {
  QueueSegment segment;
  if (const auto page = pages.find(std::string_view("items")); page != pages.end()) {
    MsgReader reader(page->second);
    auto count = reader.read_array_len();
    if (count.ok()) {
      segment.items.reserve(*count);
      for (uint32_t i = 0; i < *count; ++i) {
        auto item = reader.read_bin();
        if (!item.ok()) {
          // One unreadable item discards those read before it, so the list is never a partial one.
          segment.items.clear();
          break;
        }
        segment.items.push_back(*item);
      }
    }
  }
  // A negative number becomes 0, which the casts of taken to unsigned rely on.
  segment.taken = std::max<int64_t>(read_i64_page(pages, "taken").value_or(0), 0);
  const auto sealed = pages.find(std::string_view("sealed"));
  // 0xc3 is true in MessagePack; a missing or empty page reads as not sealed.
  segment.sealed = sealed != pages.end() && !sealed->second.empty() && sealed->second[0] == 0xc3;
  return segment;
}

PageMap queue_segment_pages(const QueueSegment& segment) {
  MsgWriter items;
  items.write_array_header(static_cast<uint32_t>(segment.items.size()));
  for (const ByteView item : segment.items) items.write_bin(item);
  PageMap pages;
  pages.emplace("items", items.take());
  pages.emplace("sealed", encode_bool(segment.sealed));
  pages.emplace("taken", encode_int(segment.taken));
  return pages;
}

bool QueueSegmentBehavior::holds_nothing_more(const PageMap& pages) const {
  if (pages.empty()) return true;
  const QueueSegment segment = read_queue_segment(pages);
  // An unsealed segment can still accept offers, so it does not count as finished even with no
  // items left.
  return segment.sealed && static_cast<uint64_t>(segment.taken) >= segment.items.size();
}

std::optional<CollectionOutcome> QueueSegmentBehavior::handle(const PageMap& pages,
                                                              const CollectionInput& input,
                                                              double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_queue_message(*bytes);
  if (!message.ok()) return std::nullopt;

  CollectionOutcome outcome;
  // A fresh segment that serves items first learns whether the queue's tail
  // has passed it: a segment behind the tail is one that was used up.
  bool fresh_and_live = false;
  if (pages.empty() && asks_the_queue_first(message->operation)) {
    const auto* answered = std::get_if<collection_input::Answered>(&input);
    if (!answered) {
      if (!message->index) return std::nullopt;
      // This pass writes no pages and sends no reply; the operation runs when the input comes back
      // as Answered.
      outcome.follow_up = FollowUp{*message->index, &read_positions_message};
      return outcome;
    }
    const auto tail = read_tail(answered->answer);
    if (!tail.ok() || !message->at) return std::nullopt;
    // With the tail at 5, position 3 is used up, while position 5 is still live.
    if (*message->at < *tail) {
      outcome.reset = true;
      outcome.sends.push_back({std::move(message->reply_to), message->operation == "Offer"
                                                                 ? encode_bool(false)
                                                                 : items_reply({}, true)});
      return outcome;
    }
    fresh_and_live = true;
  }

  const QueueSegment read = read_queue_segment(pages);
  QueueSegment segment = read;
  std::optional<Bytes> reply = run_operation(segment, *message);
  if (!reply) return std::nullopt;
  // A live fresh segment is written even if the operation changed nothing, because having pages is
  // what spares it the question next time.
  if (fresh_and_live || !same_segment(segment, read)) outcome.pages = queue_segment_pages(segment);
  outcome.sends.push_back({std::move(message->reply_to), std::move(*reply)});
  return outcome;
}

}  // namespace quorl
