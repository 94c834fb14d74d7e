// SeededHash: the hash of tables whose keys peers choose (addresses, node
// identities): SipHash-1-3 under keys drawn at random for each table, so that
// no peer can pick keys that all fall into one bucket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/actor/actor_key.h"
#include "core/membership/node_id.h"
#include "core/actor/request_ref.h"

namespace quorl {

class SeededHash {
 public:
  // Lets text tables be searched with a string_view.
  using is_transparent = void;

  // Keys from the operating system's random source.
  static SeededHash random();

  size_t operator()(std::string_view text) const;
  size_t operator()(const NodeId& node) const;
  size_t operator()(const ActorKey& key) const { return (*this)(ActorKeyView{key.actor, key.key}); }
  size_t operator()(const ActorKeyView& key) const;
  size_t operator()(const RequestRef& ref) const;

 private:
  SeededHash(uint64_t key0, uint64_t key1) : key0_(key0), key1_(key1) {}

  uint64_t key0_;
  uint64_t key1_;
};

}  // namespace quorl
