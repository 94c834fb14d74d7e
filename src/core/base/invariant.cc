/*
 * Writes the text to stderr, then aborts, so no destructors or exit handlers run.
 */
#include "core/base/invariant.h"

#include <cstdio>
#include <cstdlib>

namespace quorl {

void invariant_broken(std::string_view text) {
  std::fprintf(stderr, "quorl: %.*s\n", static_cast<int>(text.size()), text.data());
  std::abort();
}

}  // namespace quorl
