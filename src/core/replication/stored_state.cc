/*
 * Turns a stamp and a page map into the bytes a store keeps, and reads those bytes back into a
 * LoadedState. The two writers each produce one half, and decode_stored_state takes both halves,
 * so its offsets and field names must change together with theirs. No state is kept between calls.
 */
#include "core/replication/stored_state.h"

#include <algorithm>
#include <string>

#include "core/base/endian.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {

std::array<uint8_t, kStoreVersionSize> store_version(const Stamp& stamp) {
  std::array<uint8_t, kStoreVersionSize> version;
  // Bytes 0-7, 8-23 and 24-31 together fill the array, which starts uninitialized. Big-endian puts
  // round 258 down as six zeros, 1, 2, after round 255.
  store_be(version.data(), stamp.epoch.round);
  std::copy(stamp.epoch.node.incarnation.begin(), stamp.epoch.node.incarnation.end(),
            version.begin() + 8);
  store_be(version.data() + 24, stamp.version);
  return version;
}

Bytes encode_stored_state(const PageMap& pages) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str("State");
  writer.write_map_header(1);
  writer.write_str("pages");
  writer.write_array_header(static_cast<uint32_t>(pages.size()));
  for (const auto& [name, bytes] : pages) {
    writer.write_array_header(2);
    writer.write_str(name);
    writer.write_bin(bytes);
  }
  return writer.take();
}

MsgResult<LoadedState> decode_stored_state(ByteView version, std::optional<ByteView> state) {
  if (version.size() != kStoreVersionSize) return fail(PayloadError::truncated());
  Stamp stamp;
  stamp.epoch.round = load_be<uint64_t>(version.data());
  std::copy(version.begin() + 8, version.begin() + 24, stamp.epoch.node.incarnation.begin());
  stamp.version = load_be<uint64_t>(version.data() + 24);
  // Only an absent record means a deletion: a state without pages still encodes to a record and
  // loads as a State.
  if (!state) return LoadedState::deleted(stamp);

  MsgReader reader(*state);
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  if (header.name != "State") return fail(PayloadError::out_of_range());
  PageMap pages;
  for (uint32_t i = 0; i < header.entries; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view field, reader.read_str());
    if (field != "pages") {
      // The value must be consumed, or the next read_str would start on it instead of a field
      // name.
      QUORL_TRY(reader.skip_value());
      continue;
    }
    QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
    for (uint32_t page = 0; page < count; ++page) {
      // A page is [name, bytes]; its own count is not checked.
      QUORL_TRY(reader.read_array_len());
      QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
      QUORL_ASSIGN_OR_RETURN(Bytes bytes, reader.read_bytes());
      // A repeated name keeps its last bytes.
      pages.insert_or_assign(std::string(name), std::move(bytes));
    }
  }
  return LoadedState::state(std::move(pages), stamp);
}

}  // namespace quorl
