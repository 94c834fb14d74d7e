// Node identities for tests: an address and a number that fills the low
// bytes of the incarnation, so that numbers give the ring order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/endian.h"
#include "core/membership/node_id.h"

namespace quorl::testing {

inline NodeId node_id(std::optional<std::string> address, uint64_t number) {
  NodeId node{std::move(address), {}};
  store_be(node.incarnation.data() + 8, number);
  return node;
}

// The node at "10.0.0.{number}:7000".
inline NodeId host(uint64_t number) {
  return node_id("10.0.0." + std::to_string(number) + ":7000", number);
}

}  // namespace quorl::testing
