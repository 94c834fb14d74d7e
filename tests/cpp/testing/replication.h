// Builders for the tests of replicated writes: nodes, epochs, stamps and
// page maps in one line each.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>

#include "core/ballot.h"
#include "core/node_id.h"
#include "core/pages.h"

namespace quorl::testing {

// A node whose incarnation ends in `last`, at `address`.
inline NodeId node_at(std::optional<std::string> address, uint8_t last) {
  Incarnation incarnation{};
  incarnation[15] = last;
  return NodeId{std::move(address), incarnation};
}

// Node `i` of a test cluster: "n{i}:1" with incarnation ending in i.
inline NodeId test_node(uint8_t i) { return node_at("n" + std::to_string(i) + ":1", i); }

inline Epoch epoch_of(uint64_t round, const NodeId& node) { return Epoch{round, node}; }

inline Stamp stamp_of(uint64_t round, const NodeId& node, uint64_t version) {
  return Stamp{Epoch{round, node}, version};
}

inline Bytes bytes_text(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A page map from (name, text value) pairs.
inline PageMap page_map(std::initializer_list<std::pair<std::string, std::string>> pages) {
  PageMap out;
  for (const auto& [name, value] : pages) out.emplace(name, bytes_text(value));
  return out;
}

}  // namespace quorl::testing
