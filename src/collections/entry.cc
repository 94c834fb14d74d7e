/*
 * Runs the entry: one value guarded by a generation that decides whether a store into an empty key
 * is accepted. Each message is decoded, the value and generation are read from the pages, and the
 * operation picks new pages, a reset or only a reply. For Put, 0 means stored and the refusal
 * names the generation to list next.
 */
#include "collections/entry.h"

#include <limits>

#include "collections/collection_message.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {
namespace {

struct EntryMessage {
  std::string_view operation;
  std::optional<ByteView> value;
  std::optional<int64_t> listed;
  std::optional<RequestRef> reply_to;
};

MsgResult<EntryMessage> read_entry_message(ByteView bytes) {
  EntryMessage message;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "value") return read_bin_field(reader, message.value);
        if (key == "listed") return read_i64_field(reader, message.listed);
        if (key == "reply_to") return read_ref_or_nil_field(reader, message.reply_to);
        return reader.skip_value();
      }));
  return message;
}

// The pair (removed, generation) that answers Remove.
Bytes removed_reply(bool removed, int64_t generation) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_bool(removed);
  writer.write_i64(generation);
  return writer.take();
}

}  // namespace

int64_t entry_generation(const PageMap& pages) {
  return read_i64_page(pages, "generation").value_or(0);
}

// An empty key still has a "value" page, holding nil, which read_value_page reads as none.
PageMap entry_pages(std::optional<ByteView> value, int64_t generation) {
  PageMap pages;
  pages.emplace("generation", encode_int(generation));
  pages.emplace("value", encode_bytes_or_nil(value));
  return pages;
}

// Two calls can differ, since each reads the clock.
PageMap EntryBehavior::initial_pages() const {
  return entry_pages(std::nullopt, wall_clock_micros_());
}

// The default comparison with initial pages would fail for most empty keys, because their
// generation differs from the clock's present reading.
bool EntryBehavior::holds_nothing_more(const PageMap& pages) const {
  return !read_value_page(pages).has_value();
}

std::optional<CollectionOutcome> EntryBehavior::handle(const PageMap& pages,
                                                       const CollectionInput& input, double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_entry_message(*bytes);
  if (!message.ok() || !message->reply_to) return std::nullopt;
  const std::optional<ByteView> value = read_value_page(pages);
  const int64_t generation = entry_generation(pages);
  // Stops at the maximum, as adding 1 there would be signed overflow.
  const int64_t next =
      generation == std::numeric_limits<int64_t>::max() ? generation : generation + 1;

  CollectionOutcome outcome;
  Bytes reply;
  const std::string_view operation = message->operation;
  if (operation == "Get") {
    reply = encode_bytes_or_nil(value);
  } else if (operation == "Contains") {
    reply = encode_bool(value.has_value());
  } else if (operation == "Put") {
    if (!message->value || !message->listed) return std::nullopt;
    // Overwriting keeps the generation and ignores `listed`, though the field must still be
    // present.
    if (value) {
      outcome.pages = entry_pages(message->value, generation);
      reply = encode_int(0);
    } else if (*message->listed == next) {
      outcome.pages = entry_pages(message->value, next);
      reply = encode_int(0);
    } else {
      // With generation 100, a Put listing 100 is refused with 101; a second Put listing 101 is
      // stored and the generation becomes 101.
      reply = encode_int(next);
    }
  } else if (operation == "Remove") {
    // An empty key is not reset, so its generation survives. The reply carries the generation from
    // before the reset, after which the key restarts from its initial pages.
    outcome.reset = value.has_value();
    reply = removed_reply(value.has_value(), generation);
  } else if (operation == "Retire") {
    if (!message->listed) return std::nullopt;
    if (value) {
      reply = encode_int(0);
    } else if (*message->listed <= generation) {
      reply = encode_int(generation);
    } else {
      // Retiring generation 100 to 150 makes a later Put listing 101 fail with 151. A filled key
      // or an older `listed` never gets here, so the generation cannot move back.
      outcome.pages = entry_pages(std::nullopt, *message->listed);
      reply = encode_int(*message->listed);
    }
  } else {
    return std::nullopt;
  }
  outcome.sends.push_back({std::move(*message->reply_to), std::move(reply)});
  return outcome;
}

}  // namespace quorl
