// The msgpack forms of the values inside "replication" messages.
//
//   epoch           {"round": uint, "node": NodeId}
//   stamp           {"epoch": epoch, "version": uint}
//   optional stamp  nil, or ["Stamp", stamp]
//   optional epoch  nil, or ["Epoch", epoch]     (in key entries)
//   pages           [[name: str, data: bin], ...] in name order
//   names           [str, ...]
//   sizes           [[name: str, size: uint], ...]
//   range           {"start": uint, "end": uint}
//   key entry       {"key": str, "accepted": optional stamp,
//                    "promised": optional epoch, "pages": pages,
//                    "part": uint, "final": bool}
//   lease waits     [{"holder": NodeId, "wait": uint (nanoseconds)}, ...]
//
// The readers take the fields of a map in any order and skip unknown keys;
// the name in an optional stamp or epoch is not compared. A pair of pages or
// sizes needs its two elements; elements after them are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/replication/ballot.h"
#include "core/replication/key_entry.h"
#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"
#include "core/replication/pages.h"
#include "core/replication/replica_messages.h"
#include "core/placement/point_range.h"

namespace quorl {

void write_epoch(MsgWriter& writer, const Epoch& epoch);
void write_stamp(MsgWriter& writer, const Stamp& stamp);
void write_optional_stamp(MsgWriter& writer, const std::optional<Stamp>& stamp);
void write_optional_epoch(MsgWriter& writer, const std::optional<Epoch>& epoch);
void write_pages(MsgWriter& writer, const PageMap& pages);
void write_string_list(MsgWriter& writer, const std::vector<std::string>& names);
void write_sizes(MsgWriter& writer, const std::vector<PageSize>& sizes);
void write_ranges(MsgWriter& writer, const std::vector<PointRange>& ranges);
void write_key_entries(MsgWriter& writer, const std::vector<KeyEntry>& entries);
void write_lease_waits(MsgWriter& writer, const std::vector<LeaseWait>& waits);
// One key entry from its fields, as write_key_entries writes each: a stream
// writes a stored key's state this way without copying it first.
void write_key_entry(MsgWriter& writer, std::string_view key, const std::optional<Stamp>& accepted,
                     const std::optional<Epoch>& promised, const PageMap& pages, uint32_t part, bool final);

// A missing "round" or "node" ("epoch" or "version") is a truncated value.
MsgResult<Epoch> read_epoch(MsgReader& reader);
MsgResult<Stamp> read_stamp(MsgReader& reader);
MsgResult<std::optional<Stamp>> read_optional_stamp(MsgReader& reader);
MsgResult<std::optional<Epoch>> read_optional_epoch(MsgReader& reader);
// A repeated name keeps the last data.
MsgResult<PageMap> read_pages(MsgReader& reader);
MsgResult<std::vector<std::string>> read_string_list(MsgReader& reader);
MsgResult<std::vector<PageSize>> read_sizes(MsgReader& reader);
// A range without "start" or "end" is a truncated value.
MsgResult<std::vector<PointRange>> read_ranges(MsgReader& reader);
// No field of a key entry is required.
MsgResult<std::vector<KeyEntry>> read_key_entries(MsgReader& reader);
// A wait without "holder" is a truncated value; one without "wait" is 0.
MsgResult<std::vector<LeaseWait>> read_lease_waits(MsgReader& reader);

}  // namespace quorl
