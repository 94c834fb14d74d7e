// Overloaded: one visitor for std::visit built from several lambdas, one per
// alternative.
#pragma once

namespace quorl {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

}  // namespace quorl
