// Keys no member may own while members die: a survivor that sees no more
// than half of the members alive owns none, and a key whose replicas are all
// dead has no owner until they leave the ring; what a dropped message says
// names the cause, not a missing type.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "node/routing/owner_retry.h"
#include "testing/async.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::loopback_config;
using testing::RecordingHost;
using testing::RunningNode;

const TypeSettings kSingleType = [] {
  TypeSettings settings = testing::kEcho;
  settings.name = "app:Single";
  settings.replicas = 1;
  return settings;
}();

class UnownedKeysTest : public ::testing::Test {
 protected:
  RunningNode start(std::vector<std::string> seeds) {
    auto started = testing::start_running(*workers_, loopback_config(std::move(seeds)), true,
                                          {testing::kEcho, kSingleType});
    if (!started.ok()) ADD_FAILURE() << started.error();
    RunningNode node = std::move(started).value();
    node.host->echo_through(node.handle());
    return node;
  }

  std::string key_owned_by(const RunningNode& asker, const std::string& actor, const NodeId& owner) {
    for (int i = 0;; ++i) {
      std::string key = fmt::format("key-{}", i);
      if (asker.placement(*workers_, actor, key).owner == owner) return key;
    }
  }

  // Tells the key again until `node` drops such a tell with `reason`.
  static bool dropped_with(const RunningNode& node, const std::string& actor, const std::string& key,
                           const std::string& reason) {
    return eventually_true([&] {
      (void)node.handle().send_deliver(actor, key, {}, {}, {});
      return node.host->with([&](const RecordingHost& host) {
        for (const ObserverEvent& event : host.events_) {
          const auto* dropped = std::get_if<observer_event::MessageDropped>(&event);
          if (dropped && dropped->key == key && dropped->reason == reason) return true;
        }
        return false;
      });
    });
  }

  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
};

TEST_F(UnownedKeysTest, TheSurvivorOfTwoSaysItSeesTooFewMembersAlive) {
  RunningNode survivor = start({});
  RunningNode killed = start({survivor.address()});
  ASSERT_TRUE(eventually_true([&] { return survivor.count(MemberStatus::alive) == 2; }));
  const std::string own = key_owned_by(survivor, testing::kEcho.name, survivor.id());
  const std::string lost = key_owned_by(survivor, testing::kEcho.name, killed.id());

  killed.started->task.abort();
  const std::string minority =
      "this node sees 1 of the 2 members alive, not more than half, and owns no key until more are";
  EXPECT_TRUE(dropped_with(survivor, testing::kEcho.name, own, minority));
  EXPECT_TRUE(dropped_with(survivor, testing::kEcho.name, lost, minority));
  // An ask gets Unreached, with the reason.
  ASSERT_TRUE(survivor.handle()
                  .send_deliver(testing::kEcho.name, own, {}, RequestTarget{survivor.id(), 9}, {})
                  .ok());
  ASSERT_TRUE(eventually_true([&] {
    return survivor.host->with([](const RecordingHost& host) { return !host.answers_.empty(); });
  }));
  EXPECT_EQ(survivor.host->with([](const RecordingHost& host) { return host.answers_.back(); }),
            (std::pair<uint64_t, Outcome>{
                9, outcome::Unreached{testing::kEcho.name, own, minority}}));
  survivor.stop(*workers_);
}

TEST_F(UnownedKeysTest, AKeyWhoseReplicasAreAllDeadSaysSo) {
  RunningNode a = start({});
  RunningNode b = start({a.address()});
  RunningNode killed = start({a.address()});
  ASSERT_TRUE(eventually_true([&] { return a.count(MemberStatus::alive) == 3; }));
  const std::string key = key_owned_by(a, kSingleType.name, killed.id());

  killed.started->task.abort();
  // Two of three alive: the cluster stays settled, and the dead member stays
  // on the ring until remove_after.
  EXPECT_TRUE(dropped_with(a, kSingleType.name, key, "every replica of app:Single/" + key + " is dead or leaving"));
  b.stop(*workers_);
  a.stop(*workers_);
}

// The program stops its last member: what that member's own loop still
// sends has nowhere to go, and says that the node's shutdown is the cause.
TEST_F(UnownedKeysTest, TheLastMemberThatLeavesSaysNoMemberIsLeft) {
  RunningNode last = start({});
  ASSERT_TRUE(eventually_true([&] { return last.count(MemberStatus::alive) == 1; }));
  last.handle().send(node_command::Leave{});
  EXPECT_TRUE(dropped_with(last, testing::kEcho.name, "k",
                           std::string(kNoMemberLeft) + ": every replica of " + testing::kEcho.name +
                               "/k is dead or leaving"));
  last.stop(*workers_);
}

}  // namespace
}  // namespace quorl
