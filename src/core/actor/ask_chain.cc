/*
 * Keeps ask chains within their limit and spells out the cycle that a new ask would close.
 */
#include "core/actor/ask_chain.h"

#include <algorithm>

namespace quorl {

std::vector<ChainEntry> keep_last_chain(std::vector<ChainEntry> chain) {
  if (chain.size() > kChainLimit) {
    chain.erase(chain.begin(), chain.end() - kChainLimit);
  }
  return chain;
}

std::vector<ChainEntry> extend_chain(const std::vector<ChainEntry>& chain, ChainEntry asker) {
  // One place is left for the asker: a chain of 16 keeps its newest 15.
  const size_t kept = std::min(chain.size(), kChainLimit - 1);
  std::vector<ChainEntry> extended;
  extended.reserve(kept + 1);
  extended.insert(extended.end(), chain.end() - static_cast<std::ptrdiff_t>(kept), chain.end());
  extended.push_back(std::move(asker));
  return extended;
}

std::optional<std::string> join_chain(const std::vector<ChainEntry>& chain,
                                      const ChainEntry& target) {
  // Equality includes `hold`, so the same key in another handling does not match.
  auto first = std::find(chain.begin(), chain.end(), target);
  if (first == chain.end()) return std::nullopt;
  std::string text;
  // Entries A/1 and B/2 with target A/1 give "A/1 -> B/2 -> A/1".
  for (auto entry = first; entry != chain.end(); ++entry) {
    text += entry->actor + "/" + entry->key + " -> ";
  }
  return text + target.actor + "/" + target.key;
}

}  // namespace quorl
