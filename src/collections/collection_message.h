// The common form of collection messages: a two-element array holding the
// message's name (a str) and a map of fields with str keys. The operation is
// the name's text after its last ".", so "table_segment.Split" and "Split"
// name the same one; it is compared whole, case and all.
#pragma once

#include <optional>
#include <string_view>

#include "collections/collection.h"
#include "core/msgpack/msg_reader.h"
#include "core/actor/request_ref.h"

namespace quorl {

// The message bytes an input carries; none for a Deadline.
std::optional<ByteView> message_of(const CollectionInput& input);

std::string_view operation_of(std::string_view name);

// Reads the message's name and walks its fields in order: `read_field(key,
// reader)` reads the value of a key it knows (a later occurrence replacing an
// earlier one) and skips any other. Gives the operation. Bytes after the map
// are not looked at.
template <class ReadField>
MsgResult<std::string_view> read_message(ByteView bytes, ReadField&& read_field) {
  MsgReader reader(bytes);
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
  QUORL_ASSIGN_OR_RETURN(const uint32_t fields, reader.read_map_len());
  for (uint32_t i = 0; i < fields; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    QUORL_TRY(read_field(key, reader));
  }
  return operation_of(name);
}

// Readers of one field's value into its slot: a value of another kind does
// not read.
MsgResult<void> read_i64_field(MsgReader& reader, std::optional<int64_t>& out);
MsgResult<void> read_bin_field(MsgReader& reader, std::optional<ByteView>& out);
MsgResult<void> read_ref_field(MsgReader& reader, std::optional<RequestRef>& out);
// These also take nil, which clears what an earlier occurrence set.
MsgResult<void> read_bin_or_nil_field(MsgReader& reader, std::optional<ByteView>& out);
MsgResult<void> read_ref_or_nil_field(MsgReader& reader, std::optional<RequestRef>& out);

}  // namespace quorl
