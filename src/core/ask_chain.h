// The ask chain of a request: the keys that wait on each other's asks, the
// asking key last. The activations use it to refuse an ask that would close
// a cycle; a chain from another node is cut to its last kChainLimit entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quorl {

struct ChainEntry {
  std::string actor;
  std::string key;
  uint64_t hold = 0;  // defined by the activations

  friend bool operator==(const ChainEntry&, const ChainEntry&) = default;
};

inline constexpr size_t kChainLimit = 16;

// The chain without its oldest entries beyond the last kChainLimit.
std::vector<ChainEntry> keep_last_chain(std::vector<ChainEntry> chain);

}  // namespace quorl
