// Reading the field maps of the node channels' records.
//
// Every reader walks all the keys of a map, in any order: a known key is read
// by its own reader and replaces what an earlier one of the same name left,
// an unknown key's value is skipped. Which fields must be present is decided
// after the walk.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/msgpack/msg_reader.h"

namespace quorl {

// Calls `read_field` with each key of a map of `entries` entries, the reader
// standing on the key's value; `read_field` consumes the value (skipping it
// when the key is unknown) or fails.
template <class ReadField>
MsgResult<void> walk_fields(MsgReader& reader, uint32_t entries, ReadField&& read_field) {
  for (uint32_t i = 0; i < entries; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    QUORL_TRY(read_field(key));
  }
  return {};
}

// A map header, then walk_fields over its entries.
template <class ReadField>
MsgResult<void> walk_map(MsgReader& reader, ReadField&& read_field) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t entries, reader.read_map_len());
  return walk_fields(reader, entries, read_field);
}

// An unsigned 32-bit count or number: a negative integer is refused as out of
// range, one of 2^32 or more as a truncated value.
inline MsgResult<uint32_t> read_u32(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint64_t value, reader.read_u64());
  if (value > UINT32_MAX) return fail(PayloadError::truncated());
  return static_cast<uint32_t>(value);
}

}  // namespace quorl
