/*
 * Words the count of replicas reached against those needed, for a failure's message.
 */
#include "node/replication/write_failure.h"

#include <fmt/format.h>

namespace quorl {

std::string quorum_shortfall(uint64_t reached, uint64_t replicas, uint64_t needed) {
  return fmt::format("it reached {} of its {} replicas and needs {}", reached, replicas, needed);
}

}  // namespace quorl
