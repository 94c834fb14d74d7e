// Keys activated, written, taken over, saved and deleted on three nodes over
// loopback, through the node commands the binding sends.
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/async.h"
#include "testing/handoff_events.h"
#include "testing/replicated_nodes.h"
#include "testing/replication.h"
#include "testing/running_node.h"

namespace quorl {
namespace {

using testing::eventually_true;
using testing::failure_text;
using testing::page_map;
using testing::RecordingHost;
using testing::RunningNode;

// The two-second write timeout bounds how long an operation waits for its replicas or store, so a
// test that expects a failure gets it after about two seconds.
TypeSettings type(std::string name, WriteLevel write, DurableMode durable = DurableMode::none()) {
  TypeSettings settings;
  settings.name = std::move(name);
  settings.write = write;
  settings.durable = durable;
  settings.write_timeout = Duration{2, 0};
  return settings;
}

// With three nodes the types differ in what a write must reach: two replicas for the account, all
// three for the ledger, and two replicas plus the host's store for the vault.
const TypeSettings kAccountType = type("app:Account", WriteLevel::kMajority);
const TypeSettings kLedger = type("app:Ledger", WriteLevel::kAll);
const TypeSettings kVaultType = type("app:Vault", WriteLevel::kMajority, DurableMode::every_write());

PageMap state_of(const std::string& value) { return page_map({{".", value}}); }

class ReplicatedNodesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first node starts with no address to join; the second and third are given the first
    // one's, which is known only once it runs.
    for (int i = 0; i < 3; ++i) {
      NodeConfig config = testing::loopback_config(nodes_.empty() ? std::vector<std::string>{}
                                                                  : std::vector{nodes_[0].address()});
      config.leave_timeout = Duration{1, 0};
      auto started = testing::start_running(*workers_, std::move(config), true, {kAccountType, kLedger, kVaultType});
      // A fatal failure here ends SetUp and skips the test body; the nodes already in the vector
      // are still stopped by TearDown.
      ASSERT_TRUE(started.ok()) << started.error();
      nodes_.push_back(std::move(started).value());
    }
    // Each node must count all three as alive in its own view, since the tests ask one node for a
    // placement and then send commands to another.
    for (const RunningNode& node : nodes_) {
      ASSERT_TRUE(eventually_true([&] { return node.count(MemberStatus::alive) == 3; }));
    }
    // A node that planned a type while it saw part of the cluster pulls its
    // keys once it sees the rest; until then its copies do not count.
    for (const RunningNode& node : nodes_) {
      ASSERT_TRUE(eventually_true([&] { return !receiving(node); }));
    }
  }

  // Tells whether the node still pulls keys in, by replaying its recorded handoff events: two
  // started and one ended leave 1, so it is receiving; no events at all leave 0, so it is not.
  static bool receiving(const RunningNode& node) {
    const auto events = node.host->with([](const RecordingHost& host) {
      std::vector<ObserverEvent> copies;
      for (const ObserverEvent& event : host.events_) {
        if (const auto* started = std::get_if<observer_event::HandoffStarted>(&event)) copies.push_back(*started);
        if (const auto* ended = std::get_if<observer_event::HandoffEnded>(&event)) copies.push_back(*ended);
      }
      return copies;
    });
    int running = 0;
    for (const std::string& event : testing::handoff_events(events)) {
      // Handoffs in the other direction match neither prefix and leave the count alone, because
      // giving keys away does not make a node's own copies incomplete.
      if (event.starts_with("started in")) ++running;
      if (event.starts_with("ended in")) --running;
    }
    return running > 0;
  }

  void TearDown() override {
    for (const RunningNode& node : nodes_) {
      // A test may already have aborted a node and joined its task; such a node is not stopped a
      // second time.
      if (!node.started->task.finished()) node.stop(*workers_);
    }
  }

  // The node that owns the key.
  const RunningNode& owner_of(const ActorKey& key) {
    // Node 0 answers for the whole cluster, which holds because SetUp waited until the views
    // agreed. The result refers to an element of nodes_, so callers can compare addresses to tell
    // nodes apart.
    const PlacementAnswer placement = nodes_[0].placement(*workers_, key.actor, key.key);
    for (const RunningNode& node : nodes_) {
      if (placement.owner == node.id()) return node;
    }
    // The failure is recorded without ending the test, and a reference must still be returned, so
    // node 0 is used.
    ADD_FAILURE() << key.key << " has no owner";
    return nodes_[0];
  }

  // A key of `actor` that `node` owns.
  ActorKey key_owned_by(const std::string& actor, const RunningNode& node) {
    // Tries key-0, key-1 and so on until placement picks the node. The comparison is by address,
    // so `node` must be an element of nodes_; a copy would never match and the loop would not end.
    for (int i = 0;; ++i) {
      ActorKey key{actor, "key-" + std::to_string(i)};
      if (&owner_of(key) == &node) return key;
    }
  }

  std::optional<WriteAnswer> write(const RunningNode& node, const ActorKey& key, const std::string& value,
                                   uint64_t token, bool keep_active = true) {
    return testing::write_key(*workers_, node, key, state_of(value), token, keep_active);
  }

  // Compares whole listings, so an extra key or a different deletion flag on a single node makes
  // it false. Tests that use it must therefore store no other key.
  bool stored_everywhere(const std::vector<KeyListing>& listing) {
    for (const RunningNode& node : nodes_) {
      if (testing::stored_keys(*workers_, node) != listing) return false;
    }
    return true;
  }

  std::vector<std::string> write_failures(const RunningNode& node) {
    return node.host->with([](const RecordingHost& host) {
      std::vector<std::string> texts;
      for (const ObserverEvent& event : host.events_) {
        if (const auto* failed = std::get_if<observer_event::WriteFailed>(&event)) {
          texts.push_back(failed->message);
        }
      }
      return texts;
    });
  }

  // Declared before nodes_, so the pool is destroyed after the nodes that run on it.
  std::shared_ptr<WorkerPool> workers_ = testing::start_pool();
  std::vector<RunningNode> nodes_;
};

TEST_F(ReplicatedNodesTest, AnActivationCreatesTheKeyAndAWriteSavesItOnEveryCandidate) {
  const ActorKey key{kAccountType.name, "alice"};
  const RunningNode& owner = owner_of(key);
  const auto activation = testing::activate_key(*workers_, owner, key, state_of("new"));
  ASSERT_TRUE(activation && std::holds_alternative<activation::Activated>(*activation));
  EXPECT_TRUE(std::get<activation::Activated>(*activation).created);
  EXPECT_EQ(std::get<activation::Activated>(*activation).state, state_of("new"));

  const uint64_t token = std::get<activation::Activated>(*activation).token;
  const auto saved = write(owner, key, "100", token);
  ASSERT_TRUE(saved && saved->ok()) << failure_text(saved);
  // The answer needs only two of the three replicas, so the third may still lag behind it; hence
  // the polling.
  EXPECT_TRUE(eventually_true([&] { return stored_everywhere({{key.actor, key.key, false}}); }));
  // The activation stored a state too, but only the explicit write is counted.
  EXPECT_EQ(owner.handle().counters()->writes_confirmed.load(), 1u);
}

TEST_F(ReplicatedNodesTest, AMajorityWriteOutlivesAnAbortedNodeAndAnAllWriteDoesNot) {
  const ActorKey majority{kAccountType.name, "bob"};
  const RunningNode& owner = owner_of(majority);
  // Both keys share an owner, so the same lost replica affects both writes and only the write
  // level differs.
  const ActorKey all = key_owned_by(kLedger.name, owner);
  const uint64_t majority_token = testing::activated_token(*workers_, owner, majority);
  const uint64_t all_token = testing::activated_token(*workers_, owner, all);
  ASSERT_NE(majority_token, 0u);
  ASSERT_NE(all_token, 0u);

  // The lost node must not be the owner: it is the third node, or the second when the third owns
  // the keys.
  const RunningNode& lost = &owner == &nodes_[2] ? nodes_[1] : nodes_[2];
  lost.started->task.abort();
  // Joining makes sure the node is gone before the writes start, so it cannot confirm either of
  // them.
  testing::run(*workers_, lost.started->task.join());

  const auto saved = write(owner, majority, "1", majority_token);
  EXPECT_TRUE(saved && saved->ok()) << failure_text(saved);
  EXPECT_EQ(failure_text(write(owner, all, "1", all_token)),
            "app:Ledger/" + all.key +
                ": the replicas did not confirm in time: it reached 2 of its 3 replicas and needs 3");
}

TEST_F(ReplicatedNodesTest, ALaterActivationTakesTheKeyOver) {
  const ActorKey key{kAccountType.name, "carol"};
  const RunningNode& owner = owner_of(key);
  const uint64_t first = testing::activated_token(*workers_, owner, key);
  ASSERT_TRUE(write(owner, key, "1", first)->ok());

  // Activating again on the same node issues a new token and fences the first, though the owning
  // node stays the same.
  const uint64_t second = testing::activated_token(*workers_, owner, key);
  ASSERT_NE(second, 0u);
  EXPECT_EQ(failure_text(write(owner, key, "stale", first)),
            "app:Account/carol was taken over by a later activation on this node");

  const RunningNode& other = &owner == &nodes_[0] ? nodes_[1] : nodes_[0];
  const auto taken = testing::activate_key(*workers_, other, key, state_of("unused"));
  ASSERT_TRUE(taken && std::holds_alternative<activation::Activated>(*taken));
  // The offered state serves only a key that does not exist yet. Reading "1" also shows that the
  // fenced "stale" write left no trace.
  EXPECT_EQ(std::get<activation::Activated>(*taken).state, state_of("1"));
  // The second token was current on this node until the other one activated the key, so the
  // message names a move and not a later local activation.
  EXPECT_EQ(failure_text(write(owner, key, "stale", second)), "app:Account/carol moved to another owner");
}

TEST_F(ReplicatedNodesTest, ADurableWriteIsAnsweredOnceTheStoreKeptIt) {
  const ActorKey key{kVaultType.name, "dave"};
  const RunningNode& owner = owner_of(key);
  const uint64_t token = testing::activated_token(*workers_, owner, key);
  ASSERT_NE(token, 0u);

  owner.host->hold_store();
  auto [answer, answered] = make_oneshot<WriteAnswer>();
  // Sent as a raw command because the write helper waits for the answer, which cannot come while
  // the store is held.
  owner.handle().send(node_command::WriteState{true, std::move(answer), state_of("1"), token, key.actor, key.key});
  ASSERT_TRUE(eventually_true([&] {
    return owner.host->with([](const RecordingHost& host) { return !host.store_calls_.empty() &&
                                                                   host.store_calls_.back().first ==
                                                                       StoreOp::Kind::kSave; });
  }));
  // The replicas confirmed long ago; the write waits for the store.
  auto early = testing::run(*workers_, [](OneshotReceiver<WriteAnswer>& answered)
                                            -> asio::awaitable<std::optional<std::optional<WriteAnswer>>> {
    // An empty outer optional means the time ran out. The 300 ms lie well within the two-second
    // write timeout, so the write cannot have failed at its deadline by then. The receiver is
    // passed as a parameter because a coroutine's lambda captures would die with the temporary
    // lambda.
    co_return co_await with_timeout(Duration::from_millis(300), answered.wait());
  }(answered));
  EXPECT_FALSE(early.has_value());
  owner.host->release_store();
  auto late = testing::run(*workers_, answered.wait());
  ASSERT_TRUE(late && late->ok());
  const auto record = owner.host->stored(key);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->pages, state_of("1"));

  owner.host->fail_store("the disk is full");
  // The token is still current, so the failure comes from the store alone, after the replicas have
  // already taken the new state.
  EXPECT_EQ(failure_text(write(owner, key, "2", token)),
            "app:Vault/dave: the replicas confirmed the write and the store did not keep it: the disk "
            "is full");
  // The node tells its host in the turn that answered, which may still run
  // on the node's thread when the answer reaches this one.
  const std::vector<std::string> reported{
      "app:Vault/dave: the replicas confirmed the write and the store did not keep it: the disk is "
      "full"};
  EXPECT_TRUE(eventually_true([&] { return write_failures(owner) == reported; }))
      << fmt::format("{}", fmt::join(write_failures(owner), "; "));
}

TEST_F(ReplicatedNodesTest, ADeletedKeyLeavesEveryNodeOnceBuried) {
  const ActorKey key{kAccountType.name, "erin"};
  const RunningNode& owner = owner_of(key);
  const uint64_t token = testing::activated_token(*workers_, owner, key);
  ASSERT_TRUE(write(owner, key, "1", token)->ok());
  const auto deleted = testing::delete_key(*workers_, owner, key, token);
  ASSERT_TRUE(deleted && deleted->ok()) << failure_text(deleted);
  // A deleted key first stays listed with its flag set on every node and then disappears. The
  // flagged stage is passing, so it has to be checked before the empty listing.
  EXPECT_TRUE(eventually_true([&] { return stored_everywhere({{key.actor, key.key, true}}); }));
  EXPECT_TRUE(eventually_true([&] { return stored_everywhere({}); }));
}

}  // namespace
}  // namespace quorl
