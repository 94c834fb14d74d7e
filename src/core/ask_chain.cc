/*
 * Drops entries from the front: a chain of 20 loses its first 4.
 */
#include "core/ask_chain.h"

namespace quorl {

std::vector<ChainEntry> keep_last_chain(std::vector<ChainEntry> chain) {
  if (chain.size() > kChainLimit) {
    chain.erase(chain.begin(), chain.end() - kChainLimit);
  }
  return chain;
}

}  // namespace quorl
