// Asks of the whole-cluster scenarios (ClusterSimulation): the keys they
// name, whether a slot owns a key, and one ask run until it is answered.
#pragma once

#include <string>

#include "testing/cluster_simulation.h"

namespace quorl::testing {

inline std::string key_name(size_t i) { return "k" + std::to_string(i); }

// Whether the slot's node owns the key: its messages go there, once the
// lease of its activation allows.
inline bool owns(ClusterSimulation& sim, size_t slot, const std::string& key) {
  return sim.up(slot) && sim.node(slot).owns(ClusterSimulation::kCounter, key);
}

// Sends an ask from the slot and runs until it is answered (at most 10 s):
// the ask as the checker recorded it.
inline const SimOp& ask(ClusterSimulation& sim, size_t slot, const std::string& key,
                        bool increment) {
  sim.ask(slot, key, increment);
  const SimOp& op = sim.ops().rbegin()->second;
  const SteadyInstant limit = sim.now() + SimMillis(10000);
  while (!op.answered && sim.now() < limit) sim.run_for(SimMillis(5));
  return op;
}

}  // namespace quorl::testing
