/*
 * Encodes and decodes the values that replication messages are made of, from epochs and stamps to
 * page lists and key entries. Writers put the keys of a map in one fixed order; readers take them
 * in any order, skip those they do not know and fail when a required one is missing. Larger values
 * nest smaller ones: a key entry holds an optional stamp, the stamp an epoch, the epoch a node id.
 * An element count read from the bytes is only the sender's claim, so before the elements arrive
 * memory is reserved up to a cap or not at all.
 */
#include "node/wire/replication_fields.h"

#include <algorithm>
#include <utility>

#include "node/wire/fields.h"

namespace quorl {
namespace {

// The header of a [name, value] pair: fewer than two elements is a wrong
// count; the elements after the two are the caller's to skip.
MsgResult<uint32_t> read_pair_header(MsgReader& reader) {
  // The count is returned, not just checked, because the caller reads name and value and then
  // skips count - 2 elements. The floor of 2 keeps that unsigned subtraction from wrapping.
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count < 2) return fail(PayloadError::out_of_range());
  return count;
}

// For a plain pair the count is 0 and nothing is read. Extra elements have to be stepped over, or
// they would be taken for the next pair.
MsgResult<void> skip_values(MsgReader& reader, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) QUORL_TRY(reader.skip_value());
  return {};
}

// nil, or [name, value] with the value read by `read_value`.
template <class Value>
MsgResult<std::optional<Value>> read_optional_named(MsgReader& reader,
                                                    MsgResult<Value> (*read_value)(MsgReader&)) {
  if (reader.skip_nil()) return std::optional<Value>();
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  // Exactly two elements are asked for, unlike in read_pair_header: a third is an error here, not
  // something to skip.
  if (count != 2) return fail(PayloadError::out_of_range());
  // The name has to be read to reach the value but is not compared with anything; `read_value`
  // decides what the second element must be.
  QUORL_TRY(reader.read_str());
  QUORL_ASSIGN_OR_RETURN(Value value, read_value(reader));
  return std::optional<Value>(std::move(value));
}

MsgResult<PointRange> read_range(MsgReader& reader) {
  // Optionals, so that a bound of 0, which is valid, can be told from a bound that did not come.
  std::optional<uint64_t> start, end;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "start") {
      QUORL_ASSIGN_OR_RETURN(start, reader.read_u64());
    } else if (field == "end") {
      QUORL_ASSIGN_OR_RETURN(end, reader.read_u64());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!start || !end) return fail(PayloadError::truncated());
  return PointRange{*start, *end};
}

// The fewest bytes a key entry takes: a map of one field, "key", and an
// empty text.
constexpr size_t kSmallestKeyEntry = 6;

// A value read for the entry before, with the bytes it was read from. The
// keys of a part mostly carry the same stamp and promise, and a msgpack
// value is never the start of another one: the same bytes are the same
// value, copied without being read again.
template <class Value>
struct LastRead {
  // A view, not a copy, so it is good only as long as the payload it points into. Empty means
  // nothing has been read yet; a nil that was read is one byte long with an empty `value`, so a
  // run of nils is matched as well.
  ByteView bytes;
  std::optional<Value> value;
};

// Each field has its own memory, since the same nil byte means no stamp in one and no epoch in the
// other.
struct RepeatedFields {
  LastRead<Stamp> accepted;
  LastRead<Epoch> promised;
};

template <class Value>
MsgResult<void> read_repeated(MsgReader& reader, LastRead<Value>& last, std::optional<Value>& out,
                              MsgResult<std::optional<Value>> (*read)(MsgReader&)) {
  // For stamps A, A, B, A the first is read, the second copied, the third read and remembered, and
  // the last read again, because only the latest value is kept.
  if (!last.bytes.empty() && reader.skip_exact(last.bytes)) {
    out = last.value;
    return {};
  }
  // Marked before the read, so that the remembered bytes cover the whole value, its header
  // included. If the read fails, `last` is left as it was.
  const size_t start = reader.position();
  QUORL_ASSIGN_OR_RETURN(out, read(reader));
  last = {reader.read_since(start), out};
  return {};
}

// Reads one key entry into `entry`, a default one: a part's thousands of
// entries are each read in place in the list, not moved into it.
MsgResult<void> read_key_entry_into(MsgReader& reader, KeyEntry& entry, RepeatedFields& repeated) {
  // An empty key is accepted and a missing one is not. Both leave entry.key empty, so the flag
  // tells them apart. Fields that do not come keep what `entry` held, which is why it has to be a
  // default one.
  bool keyed = false;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "key") {
      QUORL_ASSIGN_OR_RETURN(entry.key, reader.read_string());
      keyed = true;
    } else if (field == "accepted") {
      QUORL_TRY(read_repeated(reader, repeated.accepted, entry.accepted, read_optional_stamp));
    } else if (field == "promised") {
      QUORL_TRY(read_repeated(reader, repeated.promised, entry.promised, read_optional_epoch));
    } else if (field == "pages") {
      QUORL_ASSIGN_OR_RETURN(entry.pages, read_pages(reader));
    } else if (field == "part") {
      QUORL_ASSIGN_OR_RETURN(entry.part, read_u32(reader));
    } else if (field == "final") {
      QUORL_ASSIGN_OR_RETURN(entry.final, reader.read_bool());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!keyed) return fail(PayloadError::truncated());
  return {};
}

// Limits the room reserved, not the length of a list: a count of 10000 reserves 4096 items and
// grows from there, a count of 3 reserves 3.
constexpr size_t kItemsReservedAtOnce = 4096;

// An array header, then `read_item` for each element; a list that claims
// more elements than the bytes left can hold, at `smallest` bytes each, is
// refused before any is read.
template <class Item>
MsgResult<std::vector<Item>> read_list(MsgReader& reader, MsgResult<Item> (*read_item)(MsgReader&),
                                       size_t smallest = 1) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  // With `smallest` at 1, a count of 100 with 40 bytes left is refused, as a msgpack value takes
  // at least one byte. `smallest` is a divisor and must not be 0.
  if (count > reader.remaining() / smallest) return fail(PayloadError::truncated());
  std::vector<Item> items;
  // Room for a part's worth of items at once; the count is the peer's
  // claim, so a larger list grows as its items arrive.
  items.reserve(std::min<size_t>(count, kItemsReservedAtOnce));
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(Item item, read_item(reader));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace

// read_repeated compares bytes, so the fixed key order is what lets equal epochs match. Another
// order would still be read correctly, only without the shortcut.
void write_epoch(MsgWriter& writer, const Epoch& epoch) {
  writer.write_map_header(2);
  writer.write_str("round");
  writer.write_uint(epoch.round);
  writer.write_str("node");
  write_node_id(writer, epoch.node);
}

void write_lease_waits(MsgWriter& writer, const std::vector<LeaseWait>& waits) {
  writer.write_array_header(static_cast<uint32_t>(waits.size()));
  for (const LeaseWait& wait : waits) {
    writer.write_map_header(2);
    writer.write_str("holder");
    write_node_id(writer, wait.holder);
    writer.write_str("wait");
    writer.write_uint(wait.wait);
  }
}

void write_stamp(MsgWriter& writer, const Stamp& stamp) {
  writer.write_map_header(2);
  writer.write_str("epoch");
  write_epoch(writer, stamp.epoch);
  writer.write_str("version");
  writer.write_uint(stamp.version);
}

// Either nil or an array of the type's name and the map from write_stamp. read_optional_stamp
// expects this form and does not take the bare map.
void write_optional_stamp(MsgWriter& writer, const std::optional<Stamp>& stamp) {
  if (!stamp) {
    writer.write_nil();
    return;
  }
  writer.write_array_header(2);
  writer.write_str("Stamp");
  write_stamp(writer, *stamp);
}

void write_optional_epoch(MsgWriter& writer, const std::optional<Epoch>& epoch) {
  if (!epoch) {
    writer.write_nil();
    return;
  }
  writer.write_array_header(2);
  writer.write_str("Epoch");
  write_epoch(writer, *epoch);
}

// An array of [name, bytes] pairs, not a msgpack map, in the order PageMap iterates. read_pages
// relies on the data being written as binary and the name as text.
void write_pages(MsgWriter& writer, const PageMap& pages) {
  writer.write_array_header(static_cast<uint32_t>(pages.size()));
  for (const auto& [name, data] : pages) {
    writer.write_array_header(2);
    writer.write_str(name);
    writer.write_bin(data);
  }
}

void write_string_list(MsgWriter& writer, const std::vector<std::string>& names) {
  writer.write_array_header(static_cast<uint32_t>(names.size()));
  for (const std::string& name : names) writer.write_str(name);
}

void write_sizes(MsgWriter& writer, const std::vector<PageSize>& sizes) {
  writer.write_array_header(static_cast<uint32_t>(sizes.size()));
  for (const PageSize& size : sizes) {
    writer.write_array_header(2);
    writer.write_str(size.name);
    writer.write_uint(size.size);
  }
}

void write_ranges(MsgWriter& writer, const std::vector<PointRange>& ranges) {
  writer.write_array_header(static_cast<uint32_t>(ranges.size()));
  for (const PointRange& range : ranges) {
    writer.write_map_header(2);
    writer.write_str("start");
    writer.write_uint(range.start);
    writer.write_str("end");
    writer.write_uint(range.end);
  }
}

// Writes no array header, so entries can be laid back to back and put under a header later, as
// write_handoff_with_entries does. The map has all six fields even when both optionals are empty.
// Taking the parts separately spares a caller from building a KeyEntry.
void write_key_entry(MsgWriter& writer, std::string_view key, const std::optional<Stamp>& accepted,
                     const std::optional<Epoch>& promised, const PageMap& pages, uint32_t part, bool final) {
  writer.write_map_header(6);
  writer.write_str("key");
  writer.write_str(key);
  writer.write_str("accepted");
  write_optional_stamp(writer, accepted);
  writer.write_str("promised");
  write_optional_epoch(writer, promised);
  writer.write_str("pages");
  write_pages(writer, pages);
  writer.write_str("part");
  writer.write_uint(part);
  writer.write_str("final");
  writer.write_bool(final);
}

void write_key_entries(MsgWriter& writer, const std::vector<KeyEntry>& entries) {
  writer.write_array_header(static_cast<uint32_t>(entries.size()));
  for (const KeyEntry& entry : entries) {
    write_key_entry(writer, entry.key, entry.accepted, entry.promised, entry.pages, entry.part, entry.final);
  }
}

MsgResult<Epoch> read_epoch(MsgReader& reader) {
  std::optional<uint64_t> round;
  std::optional<NodeId> node;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "round") {
      QUORL_ASSIGN_OR_RETURN(round, reader.read_u64());
    } else if (field == "node") {
      QUORL_ASSIGN_OR_RETURN(node, read_node_id(reader));
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!round || !node) return fail(PayloadError::truncated());
  return Epoch{*round, std::move(*node)};
}

MsgResult<std::vector<LeaseWait>> read_lease_waits(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  // No room is reserved from `count`; the list grows only as entries are read.
  std::vector<LeaseWait> waits;
  for (uint32_t i = 0; i < count; ++i) {
    LeaseWait wait;
    // The holder is required. A missing `wait` is let through and keeps the value a new LeaseWait
    // starts with.
    bool has_holder = false;
    QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
      if (field == "holder") {
        QUORL_ASSIGN_OR_RETURN(wait.holder, read_node_id(reader));
        has_holder = true;
      } else if (field == "wait") {
        QUORL_ASSIGN_OR_RETURN(wait.wait, reader.read_u64());
      } else {
        return reader.skip_value();
      }
      return {};
    }));
    if (!has_holder) return fail(PayloadError::truncated());
    waits.push_back(std::move(wait));
  }
  return waits;
}

MsgResult<Stamp> read_stamp(MsgReader& reader) {
  std::optional<Epoch> epoch;
  std::optional<uint64_t> version;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "epoch") {
      QUORL_ASSIGN_OR_RETURN(epoch, read_epoch(reader));
    } else if (field == "version") {
      QUORL_ASSIGN_OR_RETURN(version, reader.read_u64());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  // A version of 0 passes, a missing version does not; the optionals keep the two apart.
  if (!epoch || !version) return fail(PayloadError::truncated());
  return Stamp{std::move(*epoch), *version};
}

MsgResult<std::optional<Stamp>> read_optional_stamp(MsgReader& reader) {
  return read_optional_named(reader, read_stamp);
}

MsgResult<std::optional<Epoch>> read_optional_epoch(MsgReader& reader) {
  return read_optional_named(reader, read_epoch);
}

MsgResult<PageMap> read_pages(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  PageMap pages;
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(const uint32_t elements, read_pair_header(reader));
    QUORL_ASSIGN_OR_RETURN(std::string name, reader.read_string());
    QUORL_ASSIGN_OR_RETURN(Bytes data, reader.read_bytes());
    // A pair of three elements has one skipped here, so the next round starts at the next pair.
    QUORL_TRY(skip_values(reader, elements - 2));
    // When a page name comes twice, the later data replaces the earlier, so the map can end up
    // smaller than `count`.
    pages.insert_or_assign(std::move(name), std::move(data));
  }
  return pages;
}

MsgResult<std::vector<std::string>> read_string_list(MsgReader& reader) {
  // The item type is named because it cannot be deduced from a lambda; having no captures, the
  // lambda then converts to the function pointer read_list takes.
  return read_list<std::string>(reader, [](MsgReader& r) { return r.read_string(); });
}

MsgResult<std::vector<PageSize>> read_sizes(MsgReader& reader) {
  // Unlike read_pages, this keeps the order of the list and any repeated names.
  return read_list<PageSize>(reader, [](MsgReader& r) -> MsgResult<PageSize> {
    QUORL_ASSIGN_OR_RETURN(const uint32_t elements, read_pair_header(r));
    PageSize size;
    QUORL_ASSIGN_OR_RETURN(size.name, r.read_string());
    QUORL_ASSIGN_OR_RETURN(size.size, r.read_u64());
    QUORL_TRY(skip_values(r, elements - 2));
    return size;
  });
}

MsgResult<std::vector<PointRange>> read_ranges(MsgReader& reader) {
  return read_list(reader, read_range);
}

MsgResult<std::vector<KeyEntry>> read_key_entries(MsgReader& reader) {
  // As read_list reads, each entry in its place.
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  // With 60 bytes left, at most 60 / 6 = 10 entries can follow, so a count of 11 is refused before
  // anything is reserved.
  if (count > reader.remaining() / kSmallestKeyEntry) return fail(PayloadError::truncated());
  std::vector<KeyEntry> entries;
  entries.reserve(std::min<size_t>(count, kItemsReservedAtOnce));
  // Lives for this one list, so its views into the payload are gone when the call returns.
  RepeatedFields repeated;
  for (uint32_t i = 0; i < count; ++i) {
    // The reference from emplace_back holds until the vector next grows, and it is used only
    // within this call. If an entry fails, the whole list is dropped with the half-read entry in
    // it.
    QUORL_TRY(read_key_entry_into(reader, entries.emplace_back(), repeated));
  }
  return entries;
}

}  // namespace quorl
