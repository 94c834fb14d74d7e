// Overloaded: one visitor for std::visit built from several lambdas, one per
// alternative.
#pragma once

namespace quorl {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// clang 14 does not deduce the arguments of an aggregate by itself.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace quorl
