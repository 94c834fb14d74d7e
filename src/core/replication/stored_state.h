// The two byte forms a store keeps: the 32-byte version of a saved state
// and the record of its pages.
//
// A version is the key's Stamp: the round (big-endian u64), the owner's
// 16-byte incarnation and the version (big-endian u64), so that the byte
// order of two versions is the order of their stamps; the address takes no
// part. The record is ["State", {"pages": [[name, bytes], ...]}], pages in
// name order, every header in its smallest form.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/replication/ballot.h"
#include "core/base/bytes.h"
#include "core/msgpack/msg_reader.h"
#include "core/replication/pages.h"
#include "core/replication/store_records.h"

namespace quorl {

inline constexpr size_t kStoreVersionSize = 32;

std::array<uint8_t, kStoreVersionSize> store_version(const Stamp& stamp);

Bytes encode_stored_state(const PageMap& pages);

// What a store's load answered: a version and the state record, or no
// record for a stored deletion. A version of any other length than 32 bytes
// is Truncated; a record of another name is Marker 0x00. Unknown fields of
// the record are skipped, and bytes after it are not read.
MsgResult<LoadedState> decode_stored_state(ByteView version, std::optional<ByteView> state);

}  // namespace quorl
