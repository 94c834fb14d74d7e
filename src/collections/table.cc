/*
 * Keeps the number of segments of a table and raises it by one at a time. A Grow takes two passes:
 * the first sends Split to the segment named in the message and changes nothing, and the second,
 * once that segment has answered, stores the new count and replies with it. A Grow based on an
 * outdated count just gets the current one, as Segments does.
 */
#include "collections/table.h"

#include <algorithm>
#include <bit>

#include "collections/collection_message.h"
#include "collections/table_message.h"

namespace quorl {
namespace {

// Split, as the table sends it to the segment it splits.
struct SplitMessage {
  RequestRef into;
  int64_t modulus;

  Bytes operator()(const RequestRef& reply_to) const {
    MsgWriter writer;
    writer.write_array_header(2);
    writer.write_str("table_segment.Split");
    writer.write_map_header(3);
    writer.write_str("reply_to");
    write_ref(writer, reply_to);
    writer.write_str("into");
    write_ref(writer, into);
    writer.write_str("modulus");
    writer.write_i64(modulus);
    return writer.take();
  }
};

// A table of 2^32 segments or more grows no further.
constexpr int kLargestSplitBit = 31;

}  // namespace

int64_t table_segment_count(const PageMap& pages) {
  // At least 1, even for a missing or negative page, so that the split bit in handle never falls
  // below 0.
  return std::max<int64_t>(read_i64_page(pages, "segments").value_or(1), 1);
}

PageMap table_pages(int64_t segments) {
  PageMap pages;
  pages.emplace("segments", encode_int(segments));
  return pages;
}

PageMap TableBehavior::initial_pages() const { return table_pages(1); }

std::optional<CollectionOutcome> TableBehavior::handle(const PageMap& pages,
                                                       const CollectionInput& input, double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_table_message(*bytes);
  if (!message.ok()) return std::nullopt;
  const int64_t segments = table_segment_count(pages);

  CollectionOutcome outcome;
  int64_t reply = segments;
  if (message->operation == "Grow") {
    if (!message->seen || !message->split || !message->into) return std::nullopt;
    // The position of the highest set bit. For 5 segments it is 2, and the modulus sent is 2 << 2
    // = 8, the smallest power of two above 5.
    const int split_bit = std::bit_width(static_cast<uint64_t>(segments)) - 1;
    // Checked on both passes, so a count that moved before the answer came is reported and not
    // raised again.
    if (split_bit <= kLargestSplitBit && *message->seen == segments) {
      if (!std::holds_alternative<collection_input::Answered>(input)) {
        outcome.follow_up =
            FollowUp{*message->split, SplitMessage{*message->into, int64_t{2} << split_bit}};
        return outcome;
      }
      reply = segments + 1;
      outcome.pages = table_pages(reply);
    }
  } else if (message->operation != "Segments") {
    return std::nullopt;
  }
  outcome.sends.push_back({std::move(message->reply_to), encode_int(reply)});
  return outcome;
}

}  // namespace quorl
