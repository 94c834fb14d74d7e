// NodeId: the identity of one run of one node.
//
// A node draws a fresh 16-byte incarnation at every start, so a restarted
// node at the same address is another NodeId. NodeId has no default order:
// ordered sets and maps use NodeIdLess (address first), the placement ring
// uses RingOrderLess (incarnation first).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/msgpack/msg_reader.h"
#include "core/msgpack/msg_writer.h"

namespace quorl {

using Incarnation = std::array<uint8_t, 16>;

struct NodeId {
  std::optional<std::string> address;  // "host:port"; absent for a client
  Incarnation incarnation{};

  friend bool operator==(const NodeId&, const NodeId&) = default;
};

// The order of ordered sets and maps of nodes: the address first (an absent
// one before every present one, present ones byte by byte), then the
// incarnation bytes.
std::strong_ordering compare_node_ids(const NodeId& a, const NodeId& b);

// The placement ring's order: the incarnation bytes first, then the address,
// an absent one counting as the empty text.
std::strong_ordering compare_ring_order(const NodeId& a, const NodeId& b);

std::strong_ordering compare_incarnations(const Incarnation& a, const Incarnation& b);

struct NodeIdLess {
  bool operator()(const NodeId& a, const NodeId& b) const { return compare_node_ids(a, b) < 0; }
};

struct RingOrderLess {
  bool operator()(const NodeId& a, const NodeId& b) const { return compare_ring_order(a, b) < 0; }
};

// The texts hashed for ring points: the address, or "None" when absent; the
// incarnation as a UUID text (32 lower-case hex digits split 8-4-4-4-12).
std::string_view address_text(const NodeId& node);
std::string incarnation_text(const Incarnation& incarnation);
// How the program's log names a node: "node {address} ({incarnation})", or
// "client ({incarnation})" for one without an address.
std::string log_name(const NodeId& node);

// {"address": str or nil, "incarnation": bin of 16 bytes}, in that order.
void write_node_id(MsgWriter& writer, const NodeId& node);
MsgResult<NodeId> read_node_id(MsgReader& reader);
// The same into `node`, whose address string keeps its buffer: a decoder
// that reads into its record in place moves no texts. On failure `node`
// holds what was read so far.
MsgResult<void> read_node_id_into(MsgReader& reader, NodeId& node);

}  // namespace quorl
