// The barrier collection: each key a reusable barrier.
//
// Parties, each named by a 16-byte id, Arrive naming how many parties the
// barrier waits for and a deadline. Once the number of distinct waiting ids
// equals the "parties" of an arrival, every waiter is answered true and the
// barrier starts its next generation; a waiter whose deadline comes first is
// answered false. Released ids are remembered for at least 30 seconds, so a
// party that arrives again after its release is answered true at once.
#pragma once

#include <array>
#include <vector>

#include "collections/collection.h"

namespace quorl {

class BarrierBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Barrier"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
  bool has_deadlines() const override { return true; }
};

// How long a released id is remembered at least, in seconds.
inline constexpr double kBarrierMemory = 30.0;

using PartyId = std::array<uint8_t, 16>;

// Times are seconds since 1970, as the `now` of the handler. Two times are
// the same only when they are equal doubles: a NaN never is.
struct BarrierWaiter {
  RequestRef reply_to;
  PartyId id;
  double until;

  friend bool operator==(const BarrierWaiter&, const BarrierWaiter&) = default;
};

struct BarrierPassed {
  PartyId id;
  double until;  // remembered until then

  friend bool operator==(const BarrierPassed&, const BarrierPassed&) = default;
};

struct BarrierState {
  uint64_t generation = 0;             // how many times the barrier released
  std::vector<BarrierWaiter> pending;  // in order of first arrival
  std::vector<BarrierPassed> completed;

  friend bool operator==(const BarrierState&, const BarrierState&) = default;
};

BarrierState read_barrier(const PageMap& pages);
PageMap barrier_pages(const BarrierState& state);

}  // namespace quorl
