/*
 * Answers reads and writes of a single optional value. The handler decodes the message, reads the
 * current value from the pages, and then picks the reply and, for a write, the new pages by
 * operation. A message that does not read, lacks reply_to or names an unknown operation gives no
 * outcome, so nothing is stored or sent.
 */
#include "collections/register.h"

#include "collections/collection_message.h"

namespace quorl {
namespace {

struct RegisterMessage {
  std::string_view operation;
  std::optional<ByteView> value;
  std::optional<ByteView> expected;
  std::optional<RequestRef> reply_to;
};

MsgResult<RegisterMessage> read_register_message(ByteView bytes) {
  RegisterMessage message;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "value") return read_bin_or_nil_field(reader, message.value);
        if (key == "expected") return read_bin_or_nil_field(reader, message.expected);
        if (key == "reply_to") return read_ref_or_nil_field(reader, message.reply_to);
        return reader.skip_value();
      }));
  return message;
}

bool same_value(std::optional<ByteView> a, std::optional<ByteView> b) {
  // No value differs from a value of zero bytes: only two missing values match here.
  if (!a || !b) return !a && !b;
  return same_bytes(*a, *b);
}

}  // namespace

PageMap register_pages(std::optional<ByteView> value) {
  PageMap pages;
  // A missing value is written as nil, so the page exists either way.
  pages.emplace("value", encode_bytes_or_nil(value));
  return pages;
}

PageMap RegisterBehavior::initial_pages() const { return register_pages(std::nullopt); }

std::optional<CollectionOutcome> RegisterBehavior::handle(const PageMap& pages,
                                                          const CollectionInput& input,
                                                          double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_register_message(*bytes);
  if (!message.ok() || !message->reply_to) return std::nullopt;
  const std::optional<ByteView> current = read_value_page(pages);

  CollectionOutcome outcome;
  Bytes reply;
  if (message->operation == "Get") {
    reply = encode_bytes_or_nil(current);
  } else if (message->operation == "Put") {
    // A Put without a value stores nil, which empties the register.
    outcome.pages = register_pages(message->value);
    reply = encode_nil();
  } else if (message->operation == "GetAndSet") {
    reply = encode_bytes_or_nil(current);
    outcome.pages = register_pages(message->value);
  } else if (message->operation == "CompareAndSet") {
    // A missing "expected" counts as no value, so it matches on a new key and fails once a value
    // is stored. On a mismatch the pages stay unset and the reply is false.
    const bool matched = same_value(current, message->expected);
    if (matched) outcome.pages = register_pages(message->value);
    reply = encode_bool(matched);
  } else {
    return std::nullopt;
  }
  outcome.sends.push_back({std::move(*message->reply_to), std::move(reply)});
  return outcome;
}

}  // namespace quorl
