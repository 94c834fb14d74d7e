/*
 * Answers every placement change with null through one shared object.
 */
#include "node/runtime/no_transfers.h"

namespace quorl {
namespace {

class NoTransfers final : public InboundTransfers {
 public:
  const TypePlacement* placement_of(const PlacementChange&) const override { return nullptr; }
};

}  // namespace

const InboundTransfers& no_transfers() {
  // Static, so the returned reference outlives the call.
  static const NoTransfers none;
  return none;
}

}  // namespace quorl
