// Epoch and Stamp: an owner's ballot for a key, and the version of a key's
// written state.
//
// Epochs order by round, then the owner's incarnation; the address takes no
// part. Stamps order only partially: two stamps of equal round and
// incarnation but different addresses are unordered, so a Stamp is never a
// sort key or a map key.
#pragma once

#include <compare>
#include <cstdint>

#include "core/membership/node_id.h"

namespace quorl {

struct Epoch {
  uint64_t round = 0;
  NodeId node;

  friend bool operator==(const Epoch&, const Epoch&) = default;
};

// Round, then the node's incarnation bytes; equal rounds and incarnations
// compare equal whatever the addresses.
std::strong_ordering compare_epochs(const Epoch& a, const Epoch& b);

struct Stamp {
  Epoch epoch;
  uint64_t version = 0;

  // Whether this stamp is older than `other`: a smaller round; or an equal
  // round and a smaller incarnation; or equal round, incarnation and address
  // and a smaller version.
  bool lt(const Stamp& other) const;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

// Whether `a` is older than `b` where either was read back from a store,
// whose version keeps no address: by round, incarnation, then version, as
// the store version's bytes order. An incarnation names one node, so two
// stamps of one epoch, one without its address, are still ordered.
bool older_by_store_order(const Stamp& a, const Stamp& b);

}  // namespace quorl
