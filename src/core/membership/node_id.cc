/*
 * Orders node ids, renders them as text, and writes and reads them as a map. The two orders differ
 * in the field that decides first: the address in compare_node_ids, the incarnation in
 * compare_ring_order. On reading, the incarnation is required at its exact size, while a missing
 * or nil address gives a node without one, which log_name calls a client.
 */
#include "core/membership/node_id.h"

#include <cstring>

namespace quorl {
namespace {

// The address as the ring order compares it: an absent one as the empty text.
std::string_view address_or_empty(const NodeId& node) {
  return node.address ? std::string_view(*node.address) : std::string_view();
}

}  // namespace

// Texts and byte arrays compare as unsigned bytes, a proper prefix first; an
// absent optional comes before a present one.
std::strong_ordering compare_incarnations(const Incarnation& a, const Incarnation& b) { return a <=> b; }

std::strong_ordering compare_node_ids(const NodeId& a, const NodeId& b) {
  if (const auto c = a.address <=> b.address; c != 0) return c;
  return a.incarnation <=> b.incarnation;
}

std::strong_ordering compare_ring_order(const NodeId& a, const NodeId& b) {
  if (const auto c = a.incarnation <=> b.incarnation; c != 0) return c;
  // An absent and an empty address tie here, though compare_node_ids tells them apart.
  return address_or_empty(a) <=> address_or_empty(b);
}

std::string_view address_text(const NodeId& node) {
  return node.address ? std::string_view(*node.address) : std::string_view("None");
}

std::string incarnation_text(const Incarnation& incarnation) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  // Room for 32 hex digits and 4 dashes, the length for 16 bytes.
  text.reserve(36);
  for (size_t i = 0; i < incarnation.size(); ++i) {
    // The dashes fall after 8, 12, 16 and 20 digits; a byte 0x3f is written as "3f".
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[incarnation[i] >> 4]);
    text.push_back(kHex[incarnation[i] & 0x0f]);
  }
  return text;
}

std::string log_name(const NodeId& node) {
  const std::string incarnation = incarnation_text(node.incarnation);
  if (!node.address) return "client (" + incarnation + ")";
  return "node " + *node.address + " (" + incarnation + ")";
}

void write_node_id(MsgWriter& writer, const NodeId& node) {
  writer.write_map_header(2);
  writer.write_str("address");
  if (node.address) {
    writer.write_str(*node.address);
  } else {
    writer.write_nil();
  }
  writer.write_str("incarnation");
  writer.write_bin(node.incarnation);
}

MsgResult<void> read_node_id_into(MsgReader& reader, NodeId& node) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t entries, reader.read_map_len());
  if (entries == 0) return fail(PayloadError::truncated());
  // The caller may pass a node already in use, so its old address must not survive a map without
  // that key.
  node.address.reset();
  std::optional<ByteView> incarnation;
  for (uint32_t i = 0; i < entries; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    if (key == "incarnation") {
      QUORL_ASSIGN_OR_RETURN(incarnation, reader.read_bin());
    } else if (key == "address") {
      if (reader.skip_nil()) {
        node.address.reset();
      } else {
        QUORL_ASSIGN_OR_RETURN(const std::string_view address, reader.read_str());
        node.address.emplace(address);
      }
    } else {
      // Unknown keys are skipped with their values, so a map with additional fields can still be
      // read.
      QUORL_TRY(reader.skip_value());
    }
  }
  // Checked before the copy, which takes a fixed number of bytes from the view. On this failure
  // the address in node may already have changed.
  if (!incarnation || incarnation->size() != node.incarnation.size()) {
    return fail(PayloadError::truncated());
  }
  std::memcpy(node.incarnation.data(), incarnation->data(), node.incarnation.size());
  return {};
}

MsgResult<NodeId> read_node_id(MsgReader& reader) {
  NodeId node;
  QUORL_TRY(read_node_id_into(reader, node));
  return node;
}

}  // namespace quorl
