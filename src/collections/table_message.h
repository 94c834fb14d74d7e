// The messages of the table and its segments, which share one set of fields,
// and the form in which a segment's entries are stored and sent:
// [[key (bin), [value (bin), ...]], ...].
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "collections/collection.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {

// One key of a segment with its values, in insertion order; the bytes view
// the pages or the message they were read from.
struct TableEntry {
  ByteView key;
  std::vector<ByteView> values;
};

// An entry is read as an array header, a bin and an array of bins; the
// entry's own element count is not compared with two.
MsgResult<std::vector<TableEntry>> read_table_entries(MsgReader& reader);
void write_table_entries(MsgWriter& writer, const std::vector<TableEntry>& entries);

struct TableMessage {
  std::string_view operation;
  RequestRef reply_to;
  std::optional<ByteView> key;
  std::optional<ByteView> value;
  std::optional<int64_t> generation;
  std::optional<int64_t> position;
  std::optional<int64_t> modulus;
  std::optional<int64_t> id;
  std::optional<int64_t> version;
  std::optional<std::vector<TableEntry>> entries;
  std::optional<RequestRef> into;   // the segment that receives keys
  std::optional<RequestRef> split;  // the segment to split
  std::optional<int64_t> seen;      // the segment count the asker saw
};

// Every operation of both types needs "reply_to": a message without one does
// not read.
MsgResult<TableMessage> read_table_message(ByteView bytes);

}  // namespace quorl
