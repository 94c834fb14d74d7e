/*
 * Supplies the defaults of CollectionBehavior and the page and msgpack helpers the collections
 * share. The page readers look a page up by name and decode one value from it; an absent page and
 * an undecodable one both give none, so callers choose their own default. The encoders each build
 * one complete msgpack value that can serve as a page or as a reply body.
 */
#include "collections/collection.h"

#include <algorithm>
#include <cmath>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {

CollectionOutcome CollectionBehavior::handle_or_nothing(const PageMap& pages,
                                                        const CollectionInput& input,
                                                        double now) const {
  std::optional<CollectionOutcome> outcome = handle(pages, input, now);
  if (!outcome) return {};
  return std::move(*outcome);
}

// Compares with initial pages made at this moment, so a collection whose initial pages vary with a
// clock has to override it.
bool CollectionBehavior::holds_nothing_more(const PageMap& pages) const {
  return pages == initial_pages();
}

// The four-iterator form makes views of different lengths unequal instead of reading past the
// shorter one.
bool same_bytes(ByteView a, ByteView b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The result views the page's own bytes, so it must not outlive `pages`.
std::optional<ByteView> read_value_page(const PageMap& pages) {
  const auto page = pages.find(std::string_view("value"));
  if (page == pages.end()) return std::nullopt;
  MsgReader reader(page->second);
  auto bytes = reader.read_bin();
  if (!bytes.ok()) return std::nullopt;
  return *bytes;
}

Bytes encode_nil() { return Bytes{0xc0}; }

Bytes encode_bool(bool value) { return Bytes{static_cast<uint8_t>(value ? 0xc3 : 0xc2)}; }

Bytes encode_int(int64_t value) {
  MsgWriter writer;
  writer.write_i64(value);
  return writer.take();
}

Bytes encode_uint(uint64_t value) {
  MsgWriter writer;
  writer.write_uint(value);
  return writer.take();
}

std::optional<double> earlier_deadline(std::optional<double> earliest, double time) {
  // Infinity and NaN leave `earliest` untouched; otherwise none with 5 gives 5, and 5 with 8 stays
  // 5.
  if (!std::isfinite(time)) return earliest;
  return std::min(earliest.value_or(time), time);
}

Bytes encode_bytes_or_nil(std::optional<ByteView> bytes) {
  if (!bytes) return encode_nil();
  MsgWriter writer;
  writer.write_bin(*bytes);
  return writer.take();
}

std::optional<int64_t> read_i64_page(const PageMap& pages, std::string_view name) {
  const auto page = pages.find(name);
  if (page == pages.end()) return std::nullopt;
  MsgReader reader(page->second);
  auto value = reader.read_i64();
  if (!value.ok()) return std::nullopt;
  return *value;
}

std::optional<uint64_t> read_u64_page(const PageMap& pages, std::string_view name) {
  const auto page = pages.find(name);
  if (page == pages.end()) return std::nullopt;
  MsgReader reader(page->second);
  auto value = reader.read_u64();
  if (!value.ok()) return std::nullopt;
  return *value;
}

}  // namespace quorl
