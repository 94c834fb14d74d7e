/*
 * Converts a key's timers to and from their stored record. Encoding writes each entry as a map of
 * four named fields; decoding checks the record's name, then hands each element of the list to
 * read_entry, and the first error ends the whole decode without a partial list.
 */
#include "core/actor/schedules.h"

#include "core/msgpack/msg_writer.h"

namespace quorl {
namespace {

// Fields are matched by name, so they may come in any order. The flags record which ones were
// seen, because an empty name or a due of 0 can't be told from a field that never came. A missing
// "every" is accepted and leaves an entry that fires once.
MsgResult<ScheduleEntry> read_entry(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t fields, reader.read_map_len());
  ScheduleEntry entry;
  bool has_name = false, has_message = false, has_due = false;
  for (uint32_t i = 0; i < fields; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    if (key == "name") {
      QUORL_ASSIGN_OR_RETURN(entry.name, reader.read_string());
      has_name = true;
    } else if (key == "message") {
      QUORL_ASSIGN_OR_RETURN(entry.message, reader.read_bytes());
      has_message = true;
    } else if (key == "due") {
      QUORL_ASSIGN_OR_RETURN(entry.due, reader.read_i64());
      has_due = true;
    } else if (key == "every") {
      // Nil clears the interval instead of leaving it alone, so "every" given as 5 and then as nil
      // ends as none.
      if (reader.skip_nil()) {
        entry.every.reset();
      } else {
        QUORL_ASSIGN_OR_RETURN(entry.every, reader.read_u64());
      }
    } else {
      QUORL_TRY(reader.skip_value());
    }
  }
  // Checked only after the whole map is read, since a mandatory field may be its last.
  if (!has_name || !has_message || !has_due) return fail(PayloadError::truncated());
  return entry;
}

}  // namespace

std::optional<Bytes> encode_schedules(std::span<const ScheduleEntry> entries) {
  if (entries.empty()) return std::nullopt;
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str("Schedules");
  writer.write_map_header(1);
  writer.write_str("schedules");
  writer.write_array_header(static_cast<uint32_t>(entries.size()));
  for (const ScheduleEntry& entry : entries) {
    writer.write_map_header(4);
    writer.write_str("name");
    writer.write_str(entry.name);
    writer.write_str("message");
    writer.write_bin(entry.message);
    writer.write_str("due");
    writer.write_i64(entry.due);
    writer.write_str("every");
    if (entry.every) {
      writer.write_uint(*entry.every);
    } else {
      writer.write_nil();
    }
  }
  return writer.take();
}

MsgResult<std::vector<ScheduleEntry>> decode_schedules(ByteView record) {
  MsgReader reader(record);
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  // A well-formed record of another name is refused before its entries are read.
  if (header.name != "Schedules") return fail(PayloadError::out_of_range());
  std::vector<ScheduleEntry> entries;
  for (uint32_t i = 0; i < header.entries; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    if (key != "schedules") {
      QUORL_TRY(reader.skip_value());
      continue;
    }
    QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
    for (uint32_t j = 0; j < count; ++j) {
      QUORL_ASSIGN_OR_RETURN(ScheduleEntry entry, read_entry(reader));
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace quorl
