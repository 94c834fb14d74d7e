/*
 * Runs the counter: a message is decoded into CounterMessage, the value is read from its page, and
 * the operation yields new pages, a reply or both. Add and Reset answer nil, Get answers the value
 * and writes nothing.
 */
#include "collections/counter.h"

#include "collections/collection_message.h"

namespace quorl {
namespace {

// `operation` views the message bytes, so it is valid only while the input is. `delta` stays 0
// when the field is absent, which makes such an Add store the same value again.
struct CounterMessage {
  std::string_view operation;
  int64_t delta = 0;
  std::optional<RequestRef> reply_to;
};

MsgResult<CounterMessage> read_counter_message(ByteView bytes) {
  CounterMessage message;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "delta") {
          QUORL_ASSIGN_OR_RETURN(message.delta, reader.read_i64());
          return {};
        }
        if (key == "reply_to") return read_ref_or_nil_field(reader, message.reply_to);
        return reader.skip_value();
      }));
  return message;
}

}  // namespace

int64_t counter_value(const PageMap& pages) { return read_i64_page(pages, kStatePage).value_or(0); }

PageMap counter_pages(int64_t value) {
  PageMap pages;
  pages.emplace(kStatePage, encode_int(value));
  return pages;
}

PageMap CounterBehavior::initial_pages() const { return counter_pages(0); }

std::optional<CollectionOutcome> CounterBehavior::handle(const PageMap& pages,
                                                         const CollectionInput& input,
                                                         double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_counter_message(*bytes);
  // A missing or nil reply_to refuses the whole message before anything is computed, so an Add
  // without one changes nothing.
  if (!message.ok() || !message->reply_to) return std::nullopt;
  const int64_t value = counter_value(pages);

  CollectionOutcome outcome;
  Bytes reply;
  if (message->operation == "Add") {
    // Two's-complement addition: the counter wraps instead of failing.
    const auto sum = static_cast<uint64_t>(value) + static_cast<uint64_t>(message->delta);
    // The sum is taken unsigned because signed overflow is undefined. For example, 2^63-1 plus 1
    // gives 2^63, which casts back to -2^63.
    outcome.pages = counter_pages(static_cast<int64_t>(sum));
    reply = encode_nil();
  } else if (message->operation == "Reset") {
    // Writes a zero page rather than setting `outcome.reset`, so the key's stored state is
    // replaced, not deleted.
    outcome.pages = counter_pages(0);
    reply = encode_nil();
  } else if (message->operation == "Get") {
    reply = encode_int(value);
  } else {
    return std::nullopt;
  }
  outcome.sends.push_back({std::move(*message->reply_to), std::move(reply)});
  return outcome;
}

}  // namespace quorl
