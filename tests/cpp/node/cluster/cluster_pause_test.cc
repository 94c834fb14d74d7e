// Scenarios of a key's owner that stops while what is sent to it waits in
// its buffers, long enough for the others to hold it dead and take its key
// over, and then goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/placement/ring.h"
#include "core/placement/ring_point.h"
#include "node/placement/placement_view.h"
#include "testing/cluster_asks.h"
#include "testing/cluster_simulation.h"

namespace quorl::testing {
namespace {

constexpr std::string_view kCounter = ClusterSimulation::kCounter;

// The first key whose replicas on the ring of slots 0-2 are `owner` first
// and `second` next.
std::string key_owned_by(ClusterSimulation& sim, size_t owner, size_t second) {
  std::vector<NodeId> nodes;
  for (const size_t slot : {0, 1, 2}) nodes.push_back(sim.id(slot));
  const Ring ring = Ring::build(std::move(nodes), PlacementView::kPointsPerMember);
  for (size_t k = 0; k < 64; ++k) {
    const std::vector<NodeId> replicas = ring.replicas(key_point(kCounter, key_name(k)), 3);
    if (replicas[0] == sim.id(owner) && replicas[1] == sim.id(second)) return key_name(k);
  }
  return {};
}

// An increment of `key` that `slot` asks, numbered `sent` as its loop
// numbers what it sends.
void numbered_increment(ClusterSimulation& sim, size_t slot, const std::string& key, uint64_t sent) {
  SimOp op;
  op.id = 1'000'000 + static_cast<int64_t>(sent);
  op.key = key;
  op.increment = true;
  op.tag = "n" + std::to_string(sent);
  op.sent = sim.now();
  const std::string message = "inc:" + op.tag;
  sim.command(slot, node_command::Route{command::Deliver{std::string(kCounter), key,
                                                         Bytes(message.begin(), message.end()),
                                                         RequestTarget{sim.id(slot), op.id}, {}, sent}});
  sim.ops().emplace(op.id, std::move(op));
}

uint64_t number_of(const std::string& tag) { return std::stoull(tag.substr(1)); }

// What a third member's increments of one key came to when the key's owner
// stopped with what is sent to it kept, as a stopped process's socket
// buffers keep it, while that member asked an increment every 100 ms.
struct PauseRun {
  size_t failed = 0;                // asks failed as unprocessed
  size_t applied_after_failing = 0;  // of those, read by the key after all
  size_t unanswered = 0;            // asks still waiting at the end
  size_t late = 0;                  // increments read after a newer one
  size_t read = 0;
  bool owner_took_key_back = false;
  SimMillis slowest_after_resume{0};  // of the asks sent once the owner went on
};

// With `stale_for`, the owner's connections went stale while it stopped:
// once it goes on, what it sends the others and what they send it is lost
// for that long, until its pool finds the connections silent and reports
// them lost.
PauseRun run_pause(uint64_t seed, int paused_tenths, std::optional<SimMillis> stale_for = std::nullopt) {
  PauseRun run;
  ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
  for (size_t i = 0; i < 3; ++i) sim.start(i);
  if (!sim.run_until_stable(SimMillis(60000))) return run;
  const std::string key = key_owned_by(sim, 0, 1);
  if (key.empty() || !ask(sim, 0, key, true).seen) return run;

  constexpr size_t kAsker = 2;
  uint64_t sent = 0;
  sim.pause(0, true);
  for (int i = 0; i < paused_tenths; ++i) {
    numbered_increment(sim, kAsker, key, ++sent);
    sim.run_for(SimMillis(100));
  }
  const SteadyInstant resumed = sim.now();
  if (stale_for) {
    const SteadyInstant found_lost = resumed + *stale_for;
    sim.intercept = [&sim, found_lost](const SimEnvelope& envelope) -> std::optional<SimMillis> {
      if ((envelope.from == 0) != (envelope.to == 0) && sim.now() < found_lost) return std::nullopt;
      return SimMillis(0);
    };
    sim.post(*stale_for, [&sim] {
      for (const size_t peer : {1, 2}) {
        sim.command(0, node_command::PeerEvent{PeerEvent{PeerEvent::Kind::Lost, sim.id(peer)}});
      }
    });
  }
  sim.resume(0);
  for (int i = 0; i < 60; ++i) {
    numbered_increment(sim, kAsker, key, ++sent);
    sim.run_for(SimMillis(100));
  }
  sim.run_for(SimMillis(10000));
  run.owner_took_key_back = owns(sim, 0, key);
  const SimOp& final = ask(sim, kAsker, key, false);
  if (!final.seen) return run;

  std::vector<uint64_t> read;
  for (const std::string& tag : *final.seen) {
    if (tag.starts_with("n")) read.push_back(number_of(tag));
  }
  run.read = read.size();
  for (const auto& [id, op] : sim.ops()) {
    if (!op.tag.starts_with("n")) continue;
    run.unanswered += !op.answered;
    if (op.answered && op.sent >= resumed) {
      run.slowest_after_resume =
          std::max(run.slowest_after_resume, std::chrono::duration_cast<SimMillis>(*op.answered - op.sent));
    }
    // A write that failed may still land (a later round finds it on a
    // replica): only what failed unreached counts as unprocessed.
    if (!op.failure.starts_with("unreached")) continue;
    ++run.failed;
    run.applied_after_failing += std::find(read.begin(), read.end(), number_of(op.tag)) != read.end();
  }
  uint64_t newest = 0;
  for (const uint64_t number : read) {
    run.late += number < newest;
    newest = std::max(newest, number);
  }
  return run;
}

// The owner stops for twelve seconds. The asker holds it dead after seven
// and fails the asks it sent it as unprocessed; the second replica takes the
// key and applies the newer ones. The owner goes on and owns the key again:
// it runs none of what waited in its buffers, so that an ask failed as
// unprocessed never lands, and the key reads the increments in the order
// sent.
TEST(ClusterPauseTest, AnOwnerBackFromAPauseRunsNothingThatWaitedForItWhileHeldDead) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const PauseRun run = run_pause(seed, 120);
    ASSERT_TRUE(run.owner_took_key_back);
    EXPECT_GT(run.failed, 0u) << "the asker failed the asks it sent the stopped owner";
    EXPECT_EQ(run.applied_after_failing, 0u) << "of " << run.failed << " asks failed as unprocessed";
    EXPECT_EQ(run.late, 0u) << "of " << run.read << " increments read after a newer one";
  }
}

// The owner stops for twelve seconds, and its connections go stale
// meanwhile. Once back, it releases its activation and opens the key
// again with a round whose requests, sent on the stale connections, are
// lost, as are answers the others send on them. Its pool finds the
// connections silent and reports them lost: the round starts again, and
// every ask sent once the owner went on is answered well within the write
// timeout (5 s), which the round would otherwise wait out, failing them.
TEST(ClusterPauseTest, AnOwnerBackFromAPauseAnswersAtOnceThoughWhatItSentOnStaleConnectionsWasLost) {
  for (const SimMillis stale_for : {SimMillis(30), SimMillis(400)}) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(::testing::Message() << "stale for " << stale_for.count() << " ms, seed " << seed);
      const PauseRun run = run_pause(seed, 120, stale_for);
      ASSERT_TRUE(run.owner_took_key_back);
      EXPECT_EQ(run.unanswered, 0u);
      EXPECT_EQ(run.applied_after_failing, 0u) << "of " << run.failed << " asks failed as unprocessed";
      EXPECT_EQ(run.late, 0u) << "of " << run.read << " increments read after a newer one";
      EXPECT_LT(run.slowest_after_resume, SimMillis(2000));
    }
  }
}

// Without a stop: the owner's connections to both other replicas break
// while a round of the key (the one that opens its activation), or a write
// of its open activation, waits for their answers; what it sent them on
// those connections is lost, and then its pool reports them lost. The round
// starts again, or the write goes again, and the increment is answered and
// kept well within the write timeout (5 s) that it would otherwise wait out
// and fail at.
TEST(ClusterPauseTest, WhatAKeysOwnerSentOnConnectionsFoundLostGoesAgain) {
  struct Case {
    const char* name;
    bool activation_open;  // else the increment opens it
  };
  for (const Case& c : {Case{"a round", false}, Case{"a write", true}}) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      ClusterSimulation sim(ClusterSimulation::Options{seed, 3, WriteLevel::kMajority, 3});
      for (size_t i = 0; i < 3; ++i) sim.start(i);
      ASSERT_TRUE(sim.run_until_stable(SimMillis(60000)));
      const std::string key = key_owned_by(sim, 0, 1);
      ASSERT_FALSE(key.empty());
      if (c.activation_open) {
        ASSERT_TRUE(ask(sim, 0, key, true).seen);
      }

      const SteadyInstant broke = sim.now();
      constexpr SimMillis kFoundLostAfter{50};
      sim.intercept = [&sim, found_lost = broke + kFoundLostAfter](const SimEnvelope& envelope) -> std::optional<SimMillis> {
        if ((envelope.from == 0) != (envelope.to == 0) && sim.now() < found_lost) return std::nullopt;
        return SimMillis(0);
      };
      sim.post(kFoundLostAfter, [&sim] {
        for (const size_t peer : {1, 2}) {
          sim.command(0, node_command::PeerEvent{PeerEvent{PeerEvent::Kind::Lost, sim.id(peer)}});
        }
      });
      const SimOp& increment = ask(sim, 0, key, true);
      ASSERT_TRUE(increment.answered);
      EXPECT_LT(*increment.answered - broke, SimMillis(2000));
      ASSERT_TRUE(increment.seen) << increment.failure;
      EXPECT_EQ(increment.seen->back(), increment.tag);

      sim.intercept = nullptr;
      const SimOp& read = ask(sim, 1, key, false);
      ASSERT_TRUE(read.seen);
      EXPECT_NE(std::find(read.seen->begin(), read.seen->end(), increment.tag), read.seen->end());
    }
  }
}

// The owner stops for five seconds: long enough that it cannot tell, once
// back, whether the others held it dead, too short for them to have done
// so. What waited for it goes back to the asker, which held it alive
// throughout and sends it again: every ask is answered and applied, in the
// order sent.
TEST(ClusterPauseTest, WhatWaitedForAnOwnerThatNoOneHeldDeadIsSentAgainInOrder) {
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    const PauseRun run = run_pause(seed, 50);
    ASSERT_TRUE(run.owner_took_key_back);
    EXPECT_EQ(run.failed, 0u);
    EXPECT_EQ(run.unanswered, 0u);
    EXPECT_EQ(run.read, 110u) << "every increment asked, and the first one";
    EXPECT_EQ(run.late, 0u) << "of " << run.read << " increments read after a newer one";
  }
}

}  // namespace
}  // namespace quorl::testing
