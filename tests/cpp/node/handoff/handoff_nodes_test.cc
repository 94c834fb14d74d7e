// Keys move between nodes on loopback as nodes join and leave.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "testing/async.h"
#include "testing/replicated_nodes.h"
#include "testing/replication.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::RecordingHost;
using testing::RunningNode;

constexpr int kHandedKeys = 500;

const TypeSettings kAccount = [] {
  TypeSettings settings;
  settings.name = "app:Account";
  settings.replicas = 2;
  return settings;
}();

// Kept in the store at every write.
const TypeSettings kVault = [] {
  TypeSettings settings;
  settings.name = "app:Vault";
  settings.durable = DurableMode::every_write();
  settings.write_timeout = Duration{2, 0};
  return settings;
}();

class HandoffNodesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const RunningNode& node : nodes_) {
      if (!node.started->task.finished()) node.stop(*workers_);
    }
  }

  const RunningNode& start(Duration suspect_after = Duration::from_millis(500),
                           std::vector<TypeSettings> types = {kAccount}) {
    NodeConfig config = testing::loopback_config(nodes_.empty() ? std::vector<std::string>{}
                                                                : std::vector{nodes_[0].address()});
    config.membership.suspect_after = suspect_after;
    config.backoff = Backoff{Duration::from_millis(20), Duration::from_millis(200), 2.0};
    auto started = testing::start_running(*workers_, std::move(config), true, std::move(types));
    EXPECT_TRUE(started.ok()) << started.error();
    nodes_.push_back(std::move(started).value());
    for (const RunningNode& node : nodes_) {
      EXPECT_TRUE(eventually_true([&] { return node.count(MemberStatus::alive) == nodes_.size(); }));
    }
    return nodes_.back();
  }

  size_t index_of(const NodeId& node) const {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i].id() == node) return i;
    }
    return nodes_.size();
  }

  // Activates `key` on its owner: the owner's index and the activation's
  // token, or a token of 0 when it never activated. Right after a start a
  // key can still be arriving at its owner, which then activates it only
  // once it has.
  std::pair<size_t, uint64_t> activate_on_owner(const ActorKey& key) {
    std::optional<ActivationAnswer> answer;
    size_t owner = 0;
    const bool activated = eventually_true([&] {
      owner = index_of(*nodes_[0].placement(*workers_, key.actor, key.key).owner);
      answer = testing::activate_key(*workers_, nodes_[owner], key, PageMap{});
      return answer && std::holds_alternative<activation::Activated>(*answer);
    });
    return {owner, activated ? std::get<activation::Activated>(*answer).token : 0};
  }

  // Writes kHandedKeys keys, each from its owner, and ends their activations.
  void write_keys() {
    for (int i = 0; i < kHandedKeys; ++i) {
      const ActorKey key{kAccount.name, fmt::format("key-{}", i)};
      const auto [owner, token] = activate_on_owner(key);
      ASSERT_NE(token, 0u) << key.key;
      const auto saved = testing::write_key(*workers_, nodes_[owner], key, testing::page_map({{".", key.key}}),
                                            token, false);
      ASSERT_TRUE(saved && saved->ok()) << key.key << ": " << testing::failure_text(saved);
    }
  }

  std::set<std::string> stored(const RunningNode& node) {
    std::set<std::string> keys;
    for (const KeyListing& listing : testing::stored_keys(*workers_, node)) keys.insert(listing.key);
    return keys;
  }

  // The keys whose candidates, as `viewer` places them, include `node`.
  std::set<std::string> replicated_by(const RunningNode& viewer, const RunningNode& node) {
    std::set<std::string> keys;
    for (int i = 0; i < kHandedKeys; ++i) {
      const std::string key = fmt::format("key-{}", i);
      const auto candidates = viewer.placement(*workers_, kAccount.name, key).candidates;
      if (std::find(candidates.begin(), candidates.end(), node.id()) != candidates.end()) keys.insert(key);
    }
    return keys;
  }

  std::set<std::string> all_keys() const {
    std::set<std::string> keys;
    for (int i = 0; i < kHandedKeys; ++i) keys.insert(fmt::format("key-{}", i));
    return keys;
  }

  // Leave, Depart and AwaitDrained, as a system that leaves sends them.
  OneshotReceiver<std::vector<ActorKey>> leave(const RunningNode& node) {
    node.handle().send(node_command::Leave{});
    node.handle().send(node_command::Depart{});
    auto [answer, answered] = make_oneshot<std::vector<ActorKey>>();
    node.handle().send(node_command::AwaitDrained{std::move(answer)});
    return std::move(answered);
  }

  std::optional<std::vector<ActorKey>> drained(OneshotReceiver<std::vector<ActorKey>>& answered) {
    return testing::run(*workers_, answered.wait());
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
  std::vector<RunningNode> nodes_;
};

TEST_F(HandoffNodesTest, AJoiningNodeTakesExactlyTheKeysItNowReplicates) {
  start();
  start();
  write_keys();
  const RunningNode& joined = start();

  const auto settled = [&] {
    for (const RunningNode& node : nodes_) {
      if (stored(node) != replicated_by(nodes_[0], node)) return false;
    }
    return true;
  };
  EXPECT_TRUE(eventually_true(settled));
  const std::set<std::string> taken = stored(joined);
  EXPECT_GT(taken.size(), 0u);
  EXPECT_LT(taken.size(), static_cast<size_t>(kHandedKeys));
  for (const RunningNode& node : nodes_) EXPECT_EQ(stored(node), replicated_by(node, node));
}

TEST_F(HandoffNodesTest, ALeavingNodeHandsEveryKeyAwayBeforeItIsDrained) {
  start();
  start();
  const RunningNode& leaving = start();
  write_keys();
  ASSERT_FALSE(stored(leaving).empty());

  auto answered = leave(leaving);
  EXPECT_EQ(drained(answered), std::vector<ActorKey>{});
  EXPECT_TRUE(stored(leaving).empty());
  EXPECT_TRUE(eventually_true([&] { return stored(nodes_[0]) == all_keys() && stored(nodes_[1]) == all_keys(); }));
}

// States of 96 KiB: every write, stream part and handed part between the
// nodes is a large message, which a node decodes off its own thread while
// its connections read on. Each state comes back whole and its own. The
// nodes suspect one another late: a leaving node does not wait for a member
// it has not heard from for that long, and a slow sanitizer moving these
// states can keep a node silent past the fixture's half second.
TEST_F(HandoffNodesTest, LargeStatesMoveWholeToAJoiningNodeAndBackFromALeavingOne) {
  constexpr int kLargeKeys = 24;
  const auto state_of = [](int i) {
    return PageMap{{".", Bytes(96 * 1024, static_cast<uint8_t>(i))}};
  };
  const Duration suspect_after = Duration::from_millis(3000);
  start(suspect_after);
  start(suspect_after);
  std::set<std::string> written;
  for (int i = 0; i < kLargeKeys; ++i) {
    const ActorKey key{kAccount.name, fmt::format("key-{}", i)};
    const auto [owner, token] = activate_on_owner(key);
    ASSERT_NE(token, 0u) << key.key;
    const auto saved = testing::write_key(*workers_, nodes_[owner], key, state_of(i), token, false);
    ASSERT_TRUE(saved && saved->ok()) << key.key << ": " << testing::failure_text(saved);
    written.insert(key.key);
  }
  const RunningNode& joined = start(suspect_after);
  // Each node ends with exactly the written keys it replicates.
  const auto settled = [&] {
    for (const RunningNode& node : nodes_) {
      std::set<std::string> replicated;
      for (const std::string& key : replicated_by(nodes_[0], node)) {
        if (written.contains(key)) replicated.insert(key);
      }
      if (stored(node) != replicated) return false;
    }
    return true;
  };
  ASSERT_TRUE(eventually_true(settled));
  ASSERT_FALSE(stored(joined).empty());

  auto answered = leave(joined);
  EXPECT_EQ(drained(answered), std::vector<ActorKey>{});
  ASSERT_TRUE(eventually_true([&] { return stored(nodes_[0]) == written && stored(nodes_[1]) == written; }));
  for (int i = 0; i < kLargeKeys; ++i) {
    const ActorKey key{kAccount.name, fmt::format("key-{}", i)};
    const auto answer = testing::activate_key(*workers_, nodes_[0], key, std::nullopt);
    ASSERT_TRUE(answer && std::holds_alternative<activation::Activated>(*answer)) << key.key;
    EXPECT_EQ(std::get<activation::Activated>(*answer).state, state_of(i)) << key.key;
  }
}

TEST_F(HandoffNodesTest, AnActivationInFlightGoesOnWithoutAMemberThatLeft) {
  start(Duration::from_millis(500), {kVault});
  const RunningNode& leaving = start(Duration::from_millis(500), {kVault});
  const RunningNode& staying = nodes_[0];
  // A key the staying node owns, replicated on both.
  ActorKey key{kVault.name, ""};
  for (int i = 0; key.key.empty(); ++i) {
    const std::string name = fmt::format("key-{}", i);
    if (staying.placement(*workers_, kVault.name, name).owner == staying.id()) key.key = name;
  }

  // The round has both promises and waits for the store; meanwhile the
  // other member leaves and stops.
  staying.host->hold_store();
  auto [answer, answered] = make_oneshot<ActivationAnswer>();
  staying.handle().send(node_command::ActivateKey{std::move(answer), key.actor, key.key, PageMap{}});
  ASSERT_TRUE(eventually_true([&] {
    return staying.host->with([](const RecordingHost& host) { return !host.store_calls_.empty(); });
  }));
  auto drain = leave(leaving);
  EXPECT_EQ(drained(drain), std::vector<ActorKey>{});
  leaving.stop(*workers_);
  ASSERT_TRUE(eventually_true([&] {
    return staying.placement(*workers_, key.actor, key.key).candidates == std::vector{staying.id()};
  }));
  staying.host->release_store();

  const auto activated = testing::run(*workers_, answered.wait());
  ASSERT_TRUE(activated);
  EXPECT_TRUE(std::holds_alternative<activation::Activated>(*activated))
      << std::get<WriteFailure>(*activated).message;
}

TEST_F(HandoffNodesTest, AReportListsTheKeysAPeerCutOffDidNotTake) {
  // Slow to suspect: the lost node stays a member the keys wait for.
  start(Duration{60, 0});
  start(Duration{60, 0});
  const RunningNode& leaving = start(Duration{60, 0});
  write_keys();
  const RunningNode& lost = nodes_[0];
  lost.started->task.abort();
  testing::run(*workers_, lost.started->task.join());

  const std::set<std::string> held = stored(leaving);
  auto answered = leave(leaving);
  // The other peer took what it was handed; every key waits for the lost one.
  EXPECT_TRUE(eventually_true([&] { return stored(nodes_[1]) == all_keys(); }));
  EXPECT_EQ(stored(leaving), held);
  leaving.handle().send(node_command::ReportHandoffs{});
  const auto unfinished = drained(answered);
  ASSERT_TRUE(unfinished);
  std::vector<ActorKey> expected;
  for (const std::string& key : held) expected.push_back({kAccount.name, key});
  std::sort(expected.begin(), expected.end(), ActorKeyLess{});
  EXPECT_EQ(*unfinished, expected);

  const auto reported = leaving.host->with([](const RecordingHost& host) {
    std::vector<std::pair<std::string, std::vector<std::string>>> events;
    for (const ObserverEvent& event : host.events_) {
      if (const auto* ended = std::get_if<observer_event::HandoffUnfinished>(&event)) {
        events.emplace_back(ended->actor, ended->transfers);
      }
    }
    return events;
  });
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].first, kAccount.name);
  EXPECT_EQ(std::set<std::string>(reported[0].second.begin(), reported[0].second.end()), held);
}

}  // namespace
}  // namespace quorl
