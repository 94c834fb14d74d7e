/*
 * Holds the parts of message decoding that the collections share: picking the message bytes out of
 * an input, cutting the operation from a name, and reading single fields into optional slots. A
 * slot still empty after the walk tells the handler that the field was missing or nil.
 */
#include "collections/collection_message.h"

namespace quorl {

std::optional<ByteView> message_of(const CollectionInput& input) {
  if (const auto* message = std::get_if<collection_input::Message>(&input)) {
    return message->message;
  }
  // Gives the message that waited, not the answer, so a handler that needs the answer must look at
  // the variant itself.
  if (const auto* answered = std::get_if<collection_input::Answered>(&input)) {
    return answered->message;
  }
  return std::nullopt;
}

std::string_view operation_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

MsgResult<void> read_i64_field(MsgReader& reader, std::optional<int64_t>& out) {
  QUORL_ASSIGN_OR_RETURN(out, reader.read_i64());
  return {};
}

MsgResult<void> read_bin_field(MsgReader& reader, std::optional<ByteView>& out) {
  QUORL_ASSIGN_OR_RETURN(out, reader.read_bin());
  return {};
}

MsgResult<void> read_ref_field(MsgReader& reader, std::optional<RequestRef>& out) {
  QUORL_ASSIGN_OR_RETURN(out, read_ref(reader));
  return {};
}

MsgResult<void> read_bin_or_nil_field(MsgReader& reader, std::optional<ByteView>& out) {
  // Without the reset, a nil after an earlier value would leave that value standing.
  if (reader.skip_nil()) {
    out.reset();
    return {};
  }
  return read_bin_field(reader, out);
}

MsgResult<void> read_ref_or_nil_field(MsgReader& reader, std::optional<RequestRef>& out) {
  if (reader.skip_nil()) {
    out.reset();
    return {};
  }
  return read_ref_field(reader, out);
}

}  // namespace quorl
