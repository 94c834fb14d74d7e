// The stop of a broken internal invariant.
//
// Some states cannot arise from any input: a caller passing a stream id the
// code never produces, a codec failing to write into memory it was given
// enough of. Reaching one is a bug, so the process stops with a fixed text
// instead of carrying on with a wrong state.
#pragma once

#include <string_view>

namespace quorl {

[[noreturn]] void invariant_broken(std::string_view text);

}  // namespace quorl
