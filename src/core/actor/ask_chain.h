// The ask chain of a request: the keys that wait on each other's asks, the
// asking key last. The activations use it to refuse an ask that would close
// a cycle; a chain from another node is cut to its last kChainLimit entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// The chain of an ask that `asker` makes while it handles a message that
// carries `chain`: the chain's last entries, then the asker, at most
// kChainLimit in all.
std::vector<ChainEntry> extend_chain(const std::vector<ChainEntry>& chain, ChainEntry asker);

// The cycle an ask carrying `chain` closes at `target`, a body that waits
// in the handling `target.hold` names: from the first entry equal to
// `target` to the end of the chain, then the target, each "actor/key",
// joined by " -> ". None when no entry equals the target.
std::optional<std::string> join_chain(const std::vector<ChainEntry>& chain,
                                      const ChainEntry& target);

}  // namespace quorl
