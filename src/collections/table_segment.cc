/*
 * Runs one table segment: decodes its pages, applies one message and returns the changed pages
 * with the reply. The handler works on a copy of the decoded segment, sends keyed and
 * whole-segment operations to run_operation, and carries out Split and Adopt itself. At the end it
 * compares the copy with what it read, so that only a real change raises the version and writes
 * pages. Entries are views into the pages, the message or a scratch buffer, all of which must live
 * until the pages are encoded.
 */
#include "collections/table_segment.h"

#include <algorithm>
#include <limits>

#include "collections/collection_message.h"
#include "core/placement/ring_point.h"

namespace quorl {
namespace {

constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// Order counts: the same entries in another order compare as different. The four-iterator form of
// std::equal also compares lengths, so neither list is read past its end.
bool same_segment(const TableSegment& a, const TableSegment& b) {
  return a.modulus == b.modulus && a.id == b.id && a.version == b.version &&
         std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(),
                    [](const TableEntry& x, const TableEntry& y) {
                      return same_bytes(x.key, y.key) &&
                             std::equal(x.values.begin(), x.values.end(), y.values.begin(),
                                        y.values.end(), same_bytes);
                    });
}

// The residue of the key's hash under `modulus`, which is at least 1.
int64_t residue(ByteView key, int64_t modulus) {
  // The hash has 32 bits, so the remainder fits the signed result.
  return static_cast<int64_t>(table_key_hash(key) % static_cast<uint64_t>(modulus));
}

// The count is capped before the cast, which would otherwise turn a huge count negative.
Bytes count_reply(size_t count) {
  return encode_int(static_cast<int64_t>(std::min<uint64_t>(count, kLargest)));
}

Bytes pair_reply(bool first, bool second) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_bool(first);
  writer.write_bool(second);
  return writer.take();
}

Bytes modulus_and_count_reply(int64_t modulus, size_t count) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_i64(modulus);
  writer.write_i64(static_cast<int64_t>(std::min<uint64_t>(count, kLargest)));
  return writer.take();
}

// A linear scan, since entries stand in insertion order and not sorted by key.
std::vector<TableEntry>::iterator find_key(std::vector<TableEntry>& entries, ByteView key) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const TableEntry& entry) { return same_bytes(entry.key, key); });
}

// The largest of the values that are a msgpack integer in the signed range;
// 0 when none is.
int64_t listed_generation(const TableEntry& entry) {
  // Starts empty and not at 0, so that a lone value of -5 gives -5. Bytes left over after the
  // integer disqualify a value.
  std::optional<int64_t> largest;
  for (const ByteView value : entry.values) {
    MsgReader reader(value);
    auto generation = reader.read_i64();
    if (generation.ok() && reader.at_end()) {
      largest = std::max(largest.value_or(*generation), *generation);
    }
  }
  return largest.value_or(0);
}

size_t value_count(const std::vector<TableEntry>& entries) {
  size_t count = 0;
  for (const TableEntry& entry : entries) count += entry.values.size();
  return count;
}

// Counts keys, not values, and the limit itself is not over: 512 keys answer false, 513 answer
// true.
bool over(const TableSegment& segment) { return segment.entries.size() > kSegmentKeysBeforeGrowth; }

// Adopt, as the segment that splits sends it to the new segment.
struct AdoptMessage {
  Bytes entries;  // the moving entries, written in the page form
  int64_t modulus;
  int64_t id;
  int64_t version;

  Bytes operator()(const RequestRef& reply_to) const {
    MsgWriter writer;
    writer.write_array_header(2);
    writer.write_str("table_segment.Adopt");
    // The header promises five pairs; adding or dropping a field below must change it too.
    writer.write_map_header(5);
    writer.write_str("reply_to");
    write_ref(writer, reply_to);
    writer.write_str("entries");
    // The entries are already msgpack, so they go in raw; wrapped in a bin they would not read
    // back as an array.
    writer.write_raw(entries);
    writer.write_str("modulus");
    writer.write_i64(modulus);
    writer.write_str("id");
    writer.write_i64(id);
    writer.write_str("version");
    writer.write_i64(version);
    return writer.take();
  }
};

// Split under `modulus`: the entries the segment keeps and those it hands on.
struct Partition {
  std::vector<TableEntry> staying;
  std::vector<TableEntry> moving;
};

// Doubling the modulus gives each owned key one of two residues. With modulus 4 and id 1, hashes 9
// and 13 both belong here; under 8 they give 1 and 5, so the first stays and the second moves to
// segment 5.
Partition partition(const TableSegment& segment, int64_t modulus) {
  Partition parts;
  for (const TableEntry& entry : segment.entries) {
    (residue(entry.key, modulus) == segment.id ? parts.staying : parts.moving).push_back(entry);
  }
  return parts;
}

// The keyed operations and the whole-segment ones. `scratch` holds a value
// the operation makes, which the segment's entries may view. None for an
// unknown operation or a missing field.
std::optional<Bytes> run_operation(TableSegment& segment, const TableMessage& message,
                                   Bytes& scratch) {
  const std::string_view operation = message.operation;
  auto& entries = segment.entries;
  if (operation == "Size" || operation == "Clear" || operation == "Scan") {
    if (message.key) return std::nullopt;
    if (operation == "Size") return modulus_and_count_reply(segment.modulus, value_count(entries));
    if (operation == "Clear") {
      const size_t removed = value_count(entries);
      entries.clear();
      return modulus_and_count_reply(segment.modulus, removed);
    }
    if (!message.position) return std::nullopt;
    // The position must fall on this segment. With modulus 4 and id 1, position 5 is served and
    // position 6 is answered nil, as is a negative position that leaves a negative remainder.
    if (*message.position % segment.modulus != segment.id) return encode_nil();
    MsgWriter writer;
    writer.write_array_header(2);
    writer.write_i64(segment.modulus);
    write_table_entries(writer, entries);
    return writer.take();
  }

  if (!message.key) return std::nullopt;
  const ByteView key = *message.key;
  auto entry = find_key(entries, key);
  if (operation == "Add") {
    if (!message.value) return std::nullopt;
    // The insertion may reallocate the vector, so the iterator is taken anew. The new entry does
    // not stay empty: with no values to match, the value below is added.
    if (entry == entries.end()) entry = entries.insert(entries.end(), TableEntry{key, {}});
    auto& values = entry->values;
    const bool added = std::none_of(values.begin(), values.end(), [&](ByteView value) {
      return same_bytes(value, *message.value);
    });
    if (added) values.push_back(*message.value);
    return pair_reply(added, over(segment));
  }
  if (operation == "Get") {
    MsgWriter writer;
    const size_t count = entry == entries.end() ? 0 : entry->values.size();
    writer.write_array_header(static_cast<uint32_t>(count));
    for (size_t i = 0; i < count; ++i) writer.write_bin(entry->values[i]);
    return writer.take();
  }
  if (operation == "Remove") {
    if (entry == entries.end()) return count_reply(0);
    auto& values = entry->values;
    size_t removed = values.size();
    if (message.value) {
      const auto kept = std::remove_if(values.begin(), values.end(), [&](ByteView value) {
        return same_bytes(value, *message.value);
      });
      // Counted before the erase, which invalidates `kept`.
      removed = static_cast<size_t>(values.end() - kept);
      values.erase(kept, values.end());
    } else {
      values.clear();
    }
    // A key without values is dropped, so that it no longer counts towards growth.
    if (values.empty()) entries.erase(entry);
    return count_reply(removed);
  }
  if (operation == "List") {
    if (!message.generation) return std::nullopt;
    if (entry == entries.end()) entry = entries.insert(entries.end(), TableEntry{key, {}});
    // A key listed at 7 refuses generation 6, accepts 7 without a change and moves on to 8. The
    // check for values lets a new key take a negative generation, which the default of 0 would
    // refuse.
    if (!entry->values.empty() && listed_generation(*entry) > *message.generation) {
      return pair_reply(false, over(segment));
    }
    // The entry only views these bytes, so they go into the caller's buffer, which outlives this
    // call.
    scratch = encode_int(*message.generation);
    entry->values.assign(1, scratch);
    return pair_reply(true, over(segment));
  }
  if (operation == "Unlist") {
    if (!message.generation) return std::nullopt;
    // A key listed at 7 stays when asked to unlist 6, and goes for 7 or anything later.
    if (entry == entries.end() || *message.generation < listed_generation(*entry)) {
      return encode_bool(false);
    }
    entries.erase(entry);
    return encode_bool(true);
  }
  return std::nullopt;
}

}  // namespace

// Stored keys were placed by this hash; a different one would leave them in segments that answer
// nil for them.
uint32_t table_key_hash(ByteView key) { return static_cast<uint32_t>(blake2b64(key) >> 32); }

TableSegment read_table_segment(const PageMap& pages) {
  TableSegment segment;
  if (const auto page = pages.find(std::string_view("entries")); page != pages.end()) {
    MsgReader reader(page->second);
    auto entries = read_table_entries(reader);
    if (entries.ok()) segment.entries = std::move(*entries);
  }
  // At least 1, because the residue and Scan divide by it.
  segment.modulus = std::max<int64_t>(read_i64_page(pages, "modulus").value_or(1), 1);
  segment.id = read_i64_page(pages, "id").value_or(0);
  segment.version = read_i64_page(pages, "version").value_or(0);
  return segment;
}

PageMap table_segment_pages(const TableSegment& segment) {
  MsgWriter entries;
  write_table_entries(entries, segment.entries);
  PageMap pages;
  pages.emplace("entries", entries.take());
  pages.emplace("id", encode_int(segment.id));
  pages.emplace("modulus", encode_int(segment.modulus));
  pages.emplace("version", encode_int(segment.version));
  return pages;
}

// With modulus 1 and id 0 a fresh segment owns every key, as each residue under 1 is 0.
PageMap TableSegmentBehavior::initial_pages() const { return table_segment_pages({}); }

std::optional<CollectionOutcome> TableSegmentBehavior::handle(const PageMap& pages,
                                                              const CollectionInput& input,
                                                              double) const {
  const std::optional<ByteView> bytes = message_of(input);
  if (!bytes) return std::nullopt;
  auto message = read_table_message(*bytes);
  if (!message.ok()) return std::nullopt;
  const std::string_view operation = message->operation;
  // Left untouched as the baseline for the comparison at the end.
  const TableSegment read = read_table_segment(pages);
  TableSegment segment = read;
  CollectionOutcome outcome;
  Bytes scratch;
  Bytes reply = encode_nil();

  if (operation == "Split") {
    if (!message->into || !message->modulus) return std::nullopt;
    const int64_t modulus = *message->modulus;
    // A Split whose modulus the segment has already reached changes nothing and is answered nil,
    // so repeating one does no second split.
    if (segment.modulus < modulus) {
      Partition parts = partition(segment, modulus);
      // The first pass only sends Adopt and returns without pages or a reply. The keys are dropped
      // in the pass that carries the answer, so they are never removed before the new segment has
      // been asked to take them.
      if (!std::holds_alternative<collection_input::Answered>(input)) {
        MsgWriter moving;
        write_table_entries(moving, parts.moving);
        // The new segment owns the residue that the doubled modulus adds.
        const auto id = static_cast<int64_t>(static_cast<uint64_t>(modulus >> 1) +
                                             static_cast<uint64_t>(segment.id));
        AdoptMessage adopt{moving.take(), modulus, id, segment.version};
        outcome.follow_up = FollowUp{*message->into, std::move(adopt)};
        return outcome;
      }
      segment.entries = std::move(parts.staying);
      segment.modulus = modulus;
    }
  } else if (operation == "Adopt") {
    if (!message->entries || !message->modulus || !message->id || !message->version) {
      return std::nullopt;
    }
    // Only newer state is taken. A fresh segment accepts modulus 8 at version 3; if an Add then
    // raises it to 4, a repeated Adopt at 3 is ignored and the added value survives.
    if (*message->modulus > segment.modulus ||
        (*message->modulus == segment.modulus && *message->version > segment.version)) {
      segment = {std::move(*message->entries), *message->modulus, *message->id, *message->version};
    }
  } else if (message->key && residue(*message->key, segment.modulus) != segment.id) {
    // A key of another segment: answered nil whatever the operation.
  } else {
    std::optional<Bytes> answer = run_operation(segment, *message, scratch);
    if (!answer) return std::nullopt;
    reply = std::move(*answer);
  }

  if (!same_segment(segment, read)) {
    // Adopt keeps the version it was sent, and the largest version stays put instead of
    // overflowing.
    if (operation != "Adopt" && segment.version < kLargest) ++segment.version;
    outcome.pages = table_segment_pages(segment);
  }
  outcome.sends.push_back({std::move(message->reply_to), std::move(reply)});
  return outcome;
}

}  // namespace quorl
