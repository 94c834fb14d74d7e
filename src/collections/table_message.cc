/*
 * Decodes table messages from msgpack bytes and converts entry lists in both directions.
 * read_table_message picks a reader by field name and hands the nested list to read_table_entries,
 * which accepts what write_table_entries produces; the same form serves a segment's stored page
 * and its Adopt message. Keys and values are views, so the source bytes must outlive the result.
 */
#include "collections/table_message.h"

#include "collections/collection_message.h"

namespace quorl {

MsgResult<std::vector<TableEntry>> read_table_entries(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  std::vector<TableEntry> entries;
  entries.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_TRY(reader.read_array_len());
    TableEntry& entry = entries.emplace_back();
    QUORL_ASSIGN_OR_RETURN(entry.key, reader.read_bin());
    QUORL_ASSIGN_OR_RETURN(const uint32_t values, reader.read_array_len());
    entry.values.reserve(values);
    for (uint32_t j = 0; j < values; ++j) {
      QUORL_ASSIGN_OR_RETURN(entry.values.emplace_back(), reader.read_bin());
    }
  }
  return entries;
}

// Keeps the order of the vector, so a list that is read and written again has its keys and values
// in the same places.
void write_table_entries(MsgWriter& writer, const std::vector<TableEntry>& entries) {
  writer.write_array_header(static_cast<uint32_t>(entries.size()));
  for (const TableEntry& entry : entries) {
    writer.write_array_header(2);
    writer.write_bin(entry.key);
    writer.write_array_header(static_cast<uint32_t>(entry.values.size()));
    for (const ByteView value : entry.values) writer.write_bin(value);
  }
}

MsgResult<TableMessage> read_table_message(ByteView bytes) {
  TableMessage message;
  // Kept apart from the message, whose own reply_to is not optional, so that an absent field can
  // be told from a default one.
  std::optional<RequestRef> reply_to;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "reply_to") return read_ref_or_nil_field(reader, reply_to);
        if (key == "key") return read_bin_field(reader, message.key);
        if (key == "value") return read_bin_or_nil_field(reader, message.value);
        if (key == "generation") return read_i64_field(reader, message.generation);
        if (key == "position") return read_i64_field(reader, message.position);
        if (key == "modulus") return read_i64_field(reader, message.modulus);
        if (key == "id") return read_i64_field(reader, message.id);
        if (key == "version") return read_i64_field(reader, message.version);
        if (key == "entries") {
          QUORL_ASSIGN_OR_RETURN(message.entries, read_table_entries(reader));
          return {};
        }
        if (key == "into") return read_ref_field(reader, message.into);
        if (key == "split") return read_ref_field(reader, message.split);
        if (key == "seen") return read_i64_field(reader, message.seen);
        // An unknown field's value must still be consumed, or the reader would take it for the
        // next key.
        return reader.skip_value();
      }));
  if (!reply_to) return fail(PayloadError::truncated());
  message.reply_to = std::move(*reply_to);
  return message;
}

}  // namespace quorl
