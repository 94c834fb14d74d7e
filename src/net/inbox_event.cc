/*
 * Puts a refused dial into words, from its address and reason.
 */
#include "net/inbox_event.h"

#include <fmt/format.h>

namespace quorl {

std::string DialRefused::text() const {
  return fmt::format("{} refused the connection: {}", address, reason);
}

}  // namespace quorl
