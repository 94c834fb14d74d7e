// The table segment collection: one share of a table (table.h), the byte
// keys whose hash, reduced modulo the segment's modulus, equals its id, each
// with a list of byte values.
//
// It serves a multimap (Add, Get, Remove), a listing of keys under a
// generation (List, Unlist: the key's one value is the msgpack integer of the
// generation it was listed under), and whole-segment reads (Size, Clear,
// Scan). A keyed message for a key it does not own is answered nil. Split and
// Adopt carry out the table's growth: the split segment asks the new one to
// adopt the keys that the doubled modulus moves to it, and keeps the rest.
#pragma once

#include <vector>

#include "collections/collection.h"
#include "collections/table_message.h"

namespace quorl {

class TableSegmentBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Segment"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
};

// A segment answers "over" once it holds more keys than this.
inline constexpr size_t kSegmentKeysBeforeGrowth = 512;

struct TableSegment {
  std::vector<TableEntry> entries;
  int64_t modulus = 1;  // at least 1
  int64_t id = 0;
  int64_t version = 0;  // raised by every change but Adopt
};

TableSegment read_table_segment(const PageMap& pages);
PageMap table_segment_pages(const TableSegment& segment);

// The first four bytes of the key's 8-byte BLAKE2b digest, big-endian.
uint32_t table_key_hash(ByteView key);

}  // namespace quorl
