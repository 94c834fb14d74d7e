// A Client that reaches both sides of a cut of two members from three,
// as one that dials every member straight does, while it tells and asks a
// few keys at a steady rate through the cut and its heal: whichever member
// runs a key, on either side, reads the Client's messages to it in the
// order sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/cluster_asks.h"
#include "testing/cluster_simulation.h"
#include "testing/sanitizers.h"

namespace quorl::testing {
namespace {

struct CutShape {
  const char* name;
  bool hold;             // the cut holds its envelopes until the heal, as TCP connections do, else loses them
  bool owner_cut_off;    // the first key's owner is one of the two cut off
  bool members_send;     // a member on each side tells the keys too
  bool ticking;          // every activation fires a schedule each second
  SimMillis body{0};     // a body's time with each message: at 50 ms a key falls behind
  SimMillis cut{8000};   // how long the cut lasts
  Duration write_timeout{5, 0};
};

// The messages read after a newer one of their sender, described, for one
// seed of `shape`.
std::vector<std::string> late_reads(uint64_t seed, const CutShape& shape) {
  ClusterSimulation sim(ClusterSimulation::Options{seed, 6, WriteLevel::kMajority, 3});
  MembershipTimings& timings = sim.config().membership;
  timings.heartbeat = Duration::from_millis(200);
  timings.suspect_after = Duration{1, 0};
  timings.dead_after = Duration{2, 0};
  timings.anti_entropy = Duration{1, 0};
  if (shape.ticking) sim.schedule_every = SimMillis(1000);
  sim.body_time = shape.body;
  sim.config().write_timeout = shape.write_timeout;
  sim.start_together({0, 1, 2, 3, 4});
  if (!sim.run_until_stable(SimMillis(60000))) return {"the members never settled"};
  constexpr size_t kClient = 5;
  sim.start_client(kClient);
  sim.run_for(SimMillis(2000));
  std::vector<std::string> keys;
  for (size_t k = 0; k < 4; ++k) keys.push_back(key_name(seed * 4 + k));
  for (const std::string& key : keys) ask(sim, kClient, key, true);

  size_t owner = 0;
  while (owner < 5 && !owns(sim, owner, keys[0])) ++owner;
  if (owner == 5) return {"no member owns " + keys[0]};
  std::vector<size_t> others;
  for (size_t i = 0; i < 5; ++i) {
    if (i != owner) others.push_back(i);
  }
  const size_t first = shape.owner_cut_off ? owner : others[seed % 4];
  const size_t second = others[(seed % 4 + (shape.owner_cut_off ? 0 : 1 + seed / 4 % 3)) % 4];
  std::vector<size_t> minority;
  std::vector<size_t> majority;
  for (size_t i = 0; i < 5; ++i) ((i == first || i == second) ? minority : majority).push_back(i);

  const auto traffic = [&](SimMillis span) {
    for (SimMillis done{0}; done < span; done += SimMillis(10)) {
      const uint64_t roll = sim.random().next();
      const std::string& key = keys[roll % keys.size()];
      sim.tell(kClient, key);
      if (roll % 5 == 0) sim.ask(kClient, key, roll / 5 % 3 != 0);
      if (shape.members_send && roll % 3 == 0) {
        sim.tell(minority[0], key);
        sim.tell(majority[0], key);
      }
      sim.run_for(SimMillis(10));
    }
  };
  traffic(SimMillis(1000));
  sim.partition({minority, majority}, shape.hold);
  traffic(shape.cut);
  sim.heal();
  traffic(SimMillis(15000));
  sim.run_for(SimMillis(15000));

  std::vector<std::string> late;
  for (const auto& [read, newer] : sim.late_reads()) {
    late.push_back(read.key + ": number " + std::to_string(read.sent) + " read by slot " + std::to_string(read.slot) +
                   " after number " + std::to_string(newer));
  }
  return late;
}

// The Client follows the table of whichever member answered it last, and
// each side's table holds the other side dead: its messages to a key go
// now to one side's owner, now to the other's, and the members hand back
// what is not theirs. Four ways they overtook older ones: a message sent
// on to the member the key's newest one went to, on the word of a table
// that held that member dead at the incarnation before it refuted; a
// message that a member handed back at once while older ones of its
// sender waited there for the key; a new message sent to the owner while
// the key's newest one could still come back from where it went (54
// messages read late in 17 of the first 160 runs); and, on a member the
// other side held dead, which learns it at the heal, a message handed back
// at once while its busy activation's older queue went back only as the
// activation ended, for the Client to send on behind the newer ones
// (1,020 read late in 8 of the 80 overloaded runs with the first three
// mended, and 36 in 1 while a record that changed nothing in the member's
// table went unheeded).
TEST(ClusterHealOrderTest, AClientThatReachesBothSidesOfAHealingCutHasItsMessagesReadInOrder) {
  const CutShape shapes[] = {
      {"held envelopes", true, true, false, false},
      {"lost envelopes", false, true, false, false},
      {"lost envelopes, members sending, ticking", false, true, true, true},
      {"lost envelopes, owner on the larger side", false, false, false, false},
      {"lost envelopes, 12 s, keys overloaded", false, true, false, false, SimMillis(50), SimMillis(12000), Duration{10, 0}},
      {"held envelopes, 12 s, keys overloaded", true, true, false, false, SimMillis(50), SimMillis(12000), Duration{10, 0}},
  };
  // A seed is minutes of the cluster's time: a few under the sanitizers.
  const uint64_t seeds = kSanitizerRuntime ? 5 : 40;
  for (const CutShape& shape : shapes) {
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      SCOPED_TRACE(std::string(shape.name) + ", seed " + std::to_string(seed));
      const std::vector<std::string> late = late_reads(seed, shape);
      EXPECT_TRUE(late.empty()) << late.size() << " read late, the first " << late.front();
    }
  }
}

}  // namespace
}  // namespace quorl::testing
