#include "node/replication/replication_service.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "testing/service_cluster.h"

namespace quorl {
namespace {

using testing::Millis;
using testing::page_map;
using testing::ServiceCluster;

const ActorKey kKey{"m:Account", "k"};

PageMap state(const std::string& value) { return page_map({{".", value}}); }
PageMap active_state(const std::string& value) { return page_map({{".", value}, {"@active", ""}}); }

std::optional<WriteFailure> failure_of(const std::optional<WriteAnswer>& answer) {
  if (!answer || answer->ok()) return std::nullopt;
  return answer->error();
}

std::optional<WriteFailure> failure_of(const std::optional<ActivationAnswer>& answer) {
  if (!answer || !std::holds_alternative<WriteFailure>(*answer)) return std::nullopt;
  return std::get<WriteFailure>(*answer);
}

TypeSettings settings(WriteLevel level, DurableMode durable = DurableMode::none(),
                      std::optional<Duration> write_timeout = std::nullopt) {
  TypeSettings settings;
  settings.name = kKey.actor;
  settings.write = level;
  settings.durable = durable;
  settings.write_timeout = write_timeout;
  return settings;
}

WriteFailure unavailable(std::string text) { return {WriteFailure::Kind::Unavailable, std::move(text)}; }

TEST(ReplicationService, AnActivationCreatesTheKeyAndWritesReachEveryCandidate) {
  ServiceCluster cluster(3);
  const auto activation = cluster.wait(cluster.activate(0, kKey, state("v0")));
  ASSERT_TRUE(activation && std::holds_alternative<activation::Activated>(*activation));
  const auto& activated = std::get<activation::Activated>(*activation);
  EXPECT_EQ(activated.state, state("v0"));
  EXPECT_TRUE(activated.created);
  EXPECT_EQ(activated.token, 1u);

  const auto saved = cluster.wait(cluster.write(0, kKey, state("v1"), activated.token));
  ASSERT_TRUE(saved && saved->ok());
  cluster.run_for(Millis(10));
  for (size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_EQ(testing::held_pages(cluster.replication(i).replica(), kKey.actor, kKey.key),
              active_state("v1"))
        << "node " << i;
    EXPECT_EQ(cluster.replication(i).replica().list(), (std::vector<KeyListing>{{kKey.actor, kKey.key, false}}));
  }
  EXPECT_EQ(cluster.replication(0).counters()->writes_confirmed.load(), 1u);

  // The write that ends the activation drops "@active" and the owner state.
  const auto last = cluster.wait(cluster.write(0, kKey, state("v2"), activated.token, false));
  ASSERT_TRUE(last && last->ok());
  cluster.run_for(Millis(10));
  EXPECT_FALSE(cluster.replication(1).replica().is_active(kKey.actor, kKey.key));
  EXPECT_EQ(cluster.replication(0).owner(kKey), nullptr);
  EXPECT_EQ(failure_of(cluster.wait(cluster.write(0, kKey, state("v3"), activated.token))),
            unavailable("m:Account/k is not held by this node"));
  EXPECT_EQ(cluster.replication(0).counters()->writes_confirmed.load(), 2u);
  EXPECT_EQ(cluster.replication(0).counters()->writes_failed.load(), 1u);
}

TEST(ReplicationService, AnActivationOfAnUnknownKeyWithoutInitialStateFindsItMissing) {
  ServiceCluster cluster(3);
  const auto answer = cluster.wait(cluster.activate(0, kKey, std::nullopt));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<activation::Missing>(*answer));
}

TEST(ReplicationService, ALaterActivationOnTheSameNodeFencesTheEarlierOne) {
  ServiceCluster cluster(3);
  auto first = cluster.activate(0, kKey, state("v0"));
  const uint64_t second = cluster.activated(0, kKey, state("v0"));
  EXPECT_EQ(second, 2u);
  EXPECT_FALSE(first->try_recv().has_value());
  EXPECT_TRUE(first->closed());

  EXPECT_EQ(failure_of(cluster.wait(cluster.write(0, kKey, state("old"), 1))),
            (WriteFailure{WriteFailure::Kind::Fenced,
                          "m:Account/k was taken over by a later activation on this node"}));
  cluster.release(0, kKey, 1);
  ASSERT_NE(cluster.replication(0).owner(kKey), nullptr);
  const auto saved = cluster.wait(cluster.write(0, kKey, state("new"), second));
  EXPECT_TRUE(saved && saved->ok());
  cluster.release(0, kKey, second);
  EXPECT_EQ(cluster.replication(0).owner(kKey), nullptr);

  const auto failures = cluster.write_failures(0);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(failures[0].write);
  EXPECT_EQ(failures[0].reason, WriteFailure::Kind::Fenced);
}

TEST(ReplicationService, AnActivationOnAnotherNodeFencesTheOldOwnersWrites) {
  ServiceCluster cluster(3);
  const uint64_t old_token = cluster.activated(0, kKey, state("v0"));
  ASSERT_TRUE(cluster.wait(cluster.write(0, kKey, state("v1"), old_token))->ok());

  const auto taken = cluster.wait(cluster.activate(1, kKey, state("unused")));
  ASSERT_TRUE(taken && std::holds_alternative<activation::Activated>(*taken));
  EXPECT_EQ(std::get<activation::Activated>(*taken).state, state("v1"));
  EXPECT_FALSE(std::get<activation::Activated>(*taken).created);

  EXPECT_EQ(failure_of(cluster.wait(cluster.write(0, kKey, state("stale"), old_token))),
            (WriteFailure{WriteFailure::Kind::Fenced, "m:Account/k moved to another owner"}));
  cluster.run_for(Millis(10));
  for (size_t i = 0; i < cluster.size(); ++i) {
    EXPECT_EQ(testing::held_pages(cluster.replication(i).replica(), kKey.actor, kKey.key),
              active_state("v1"));
  }
}

// A write that a member pulling the key's range in cuts short says what
// happened: while the key stays this node's (the puller is no candidate it
// can write on), its replicas changed and the write may have landed; only
// a key that no longer plans here moved to another owner.
TEST(ReplicationService, AWriteCutShortByAPullerSaysWhetherItsKeyMoved) {
  for (const bool stays : {true, false}) {
    SCOPED_TRACE(stays ? "the key stays" : "the key moved");
    ServiceCluster cluster(3);
    const uint64_t token = cluster.activated(0, kKey, state("v0"));
    const auto written = cluster.write(0, kKey, state("v1"), token);
    const NodeId puller = testing::node_id("10.9.9.9:7000", 9);
    cluster.replication(0).fence_for_puller(
        kKey.actor, {PointRange{}}, puller,
        [&](const ActorKey& key) { return stays ? cluster.plan(0, key) : std::nullopt; }, cluster.now());
    const std::string text = stays ? "m:Account/k: its replicas changed while the write was in flight, and the key "
                                     "did not move; the write may have landed"
                                   : "m:Account/k moved to another owner";
    EXPECT_EQ(failure_of(cluster.wait(written)), (WriteFailure{WriteFailure::Kind::Fenced, text}));
  }
}

TEST(ReplicationService, AFencedActivationStartsAgainAboveTheEpochThatFencedIt) {
  ServiceCluster cluster(3);
  // Node 1 claims the key twice while node 0's replica hears nothing of it,
  // so node 0's first round lies below the round the others promised.
  cluster.cut(0, 1);
  cluster.cut(0, 2);
  const uint64_t first = cluster.activated(1, kKey, state("v0"));
  const uint64_t token = cluster.activated(1, kKey, state("v0"));
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(cluster.wait(cluster.write(1, kKey, state("v1"), token))->ok());
  cluster.heal();

  const SteadyInstant start = cluster.now();
  auto answer = cluster.activate(0, kKey, state("unused"));
  const auto activation = cluster.wait(answer);
  ASSERT_TRUE(activation && std::holds_alternative<activation::Activated>(*activation));
  EXPECT_EQ(std::get<activation::Activated>(*activation).state, state("v1"));
  EXPECT_GE(cluster.now() - start, Millis(50));
  EXPECT_TRUE(cluster.write_failures(0).empty());
}

// The round that starts again after a fence collects promises for a window
// as the first did: a live candidate that stays silent does not hold it to
// the operation's deadline.
TEST(ReplicationService, AFencedActivationStartsAgainWithoutWaitingForASilentCandidate) {
  ServiceCluster cluster(3);
  cluster.cut(0, 1);
  cluster.cut(0, 2);
  const uint64_t token = cluster.activated(1, kKey, state("v0"));
  ASSERT_TRUE(cluster.wait(cluster.write(1, kKey, state("v1"), token))->ok());
  cluster.heal();
  cluster.cut(0, 2);

  const SteadyInstant start = cluster.now();
  const auto activation = cluster.wait(cluster.activate(0, kKey, state("unused")));
  ASSERT_TRUE(activation && std::holds_alternative<activation::Activated>(*activation))
      << failure_of(activation).value_or(WriteFailure{}).message;
  EXPECT_EQ(std::get<activation::Activated>(*activation).state, state("v1"));
  EXPECT_LT(cluster.now() - start, Millis(1000));
}

// A new owner answers nothing before the lease of the key's last owner,
// which a replica they share reports, has run out; but at once when that
// owner's own replica promised it too, having fenced its activation first.
TEST(ReplicationService, ATakeoverWaitsOutTheLeaseOfAnOwnerThatDidNotPromiseIt) {
  for (const bool promised : {true, false}) {
    SCOPED_TRACE(promised);
    ServiceCluster cluster(3);
    const uint64_t token = cluster.activated(0, kKey, state("v0"));
    ASSERT_TRUE(cluster.wait(cluster.write(0, kKey, state("v1"), token))->ok());
    const std::optional<SteadyInstant> lease =
        cluster.replication(0).lease_end(kKey.actor, kKey.key, cluster.now());
    ASSERT_TRUE(lease);
    if (!promised) cluster.cut(0, 1);

    const auto taken = cluster.wait(cluster.activate(1, kKey, state("unused")));
    ASSERT_TRUE(taken && std::holds_alternative<activation::Activated>(*taken));
    EXPECT_EQ(std::get<activation::Activated>(*taken).state, state("v1"));
    if (promised) {
      EXPECT_LT(cluster.now(), *lease);
      EXPECT_EQ(cluster.replication(0).lease_end(kKey.actor, kKey.key, cluster.now()), std::nullopt);
    } else {
      EXPECT_GE(cluster.now(), *lease);
    }
  }
}

// The key's last owner departed after it was leaving, and a node that never
// saw it leave (its next incarnation, say) takes the key over on replicas
// that still respect its lease. Replicas whose nodes saw the departure report
// no lease of it, and the new owner answers at once; replicas that did not
// report it, and the new owner waits it out.
TEST(ReplicationService, ATakeoverWaitsOutNoLeaseOfAnOwnerItsReplicasSawDepart) {
  for (const bool seen : {true, false}) {
    SCOPED_TRACE(seen);
    ServiceCluster cluster(4);
    std::vector<size_t> candidates{0, 1, 2};
    cluster.candidates = [&](const ActorKey&) {
      std::vector<NodeId> nodes;
      for (const size_t i : candidates) nodes.push_back(cluster.node(i).id);
      return nodes;
    };
    const uint64_t token = cluster.activated(0, kKey, state("v0"));
    ASSERT_TRUE(cluster.wait(cluster.write(0, kKey, active_state("v1"), token))->ok());
    const std::optional<SteadyInstant> lease =
        cluster.replication(0).lease_end(kKey.actor, kKey.key, cluster.now());
    ASSERT_TRUE(lease);

    cluster.set_down(0, true);
    candidates = {3, 1, 2};
    if (seen) {
      for (const size_t replica : {1, 2}) cluster.replication(replica).note_departed(cluster.node(0).id, cluster.now());
    }
    const auto taken = cluster.wait(cluster.activate(3, kKey, state("unused")));
    ASSERT_TRUE(taken && std::holds_alternative<activation::Activated>(*taken));
    EXPECT_EQ(std::get<activation::Activated>(*taken).state, state("v1"));
    if (seen) {
      EXPECT_LT(cluster.now(), *lease);
    } else {
      EXPECT_GE(cluster.now(), *lease);
    }
  }
}

// An activation whose lease ran out renews it through a round that finds
// no newer state than the one it holds; a round slower than the promise
// window renews it too. It loses the lease when the round reaches too few
// replicas by its deadline, or ends only once the lease it would give has
// run out.
TEST(ReplicationService, ALapsedLeaseIsRenewedByARoundAndLostWithoutAQuorum) {
  struct Case {
    const char* name;
    Millis one_way;  // how long a message takes from one node to another
    bool cut;        // node 0 reaches neither other replica
    bool renewed;
    Millis ended_after;
  };
  const Case cases[] = {
      {"a fast round", Millis(1), false, true, Millis(2)},
      {"a round trip of 400 ms", Millis(200), false, true, Millis(400)},
      {"a round trip of 1.2 s", Millis(600), false, false, Millis(1200)},
      {"no other replica reached", Millis(1), true, false, Millis(5000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceCluster cluster(3);
    ASSERT_NE(cluster.activated(0, kKey, state("v0")), 0u);
    ReplicationService& service = cluster.replication(0);
    EXPECT_FALSE(service.lease_lapsed(kKey.actor, kKey.key, cluster.now()));
    cluster.run_for(Millis(1100));
    ASSERT_TRUE(service.lease_lapsed(kKey.actor, kKey.key, cluster.now()));

    cluster.faults.min_latency = cluster.faults.max_latency = c.one_way;
    if (c.cut) {
      cluster.cut(0, 1);
      cluster.cut(0, 2);
    }
    const SteadyInstant renewed_at = cluster.now();
    service.renew(kKey, *cluster.plan(0, kKey), cluster.now());
    cluster.pump(0);
    while (service.pending(kKey) != nullptr) cluster.run_for(Millis(1));
    EXPECT_EQ(cluster.now() - renewed_at, c.ended_after);
    if (c.renewed) {
      EXPECT_EQ(service.take_renewed(), std::vector<ActorKey>{kKey});
      EXPECT_TRUE(service.take_lease_lost().empty());
      EXPECT_EQ(service.lease_end(kKey.actor, kKey.key, cluster.now()),
                instant_after(renewed_at, ReplicationService::kLeaseTerm));
    } else {
      EXPECT_EQ(service.take_lease_lost(), std::vector<ActorKey>{kKey});
      EXPECT_TRUE(service.take_renewed().empty());
      EXPECT_FALSE(service.lease_lapsed(kKey.actor, kKey.key, cluster.now()));
    }
  }
}

// A write of the activation (an interval schedule's, say) that comes while
// the renewal of its lapsed lease collects promises replaces the renewal
// with a round of its own. A candidate that is silent but not held dead
// never promises: the round ends at the promise window, as the renewal's
// would, and its write renews the lease.
TEST(ReplicationService, AWriteThatReplacesARenewalClaimsTheKeyWithinThePromiseWindow) {
  ServiceCluster cluster(3);
  const uint64_t token = cluster.activated(0, kKey, state("v0"));
  ASSERT_NE(token, 0u);
  ReplicationService& service = cluster.replication(0);
  cluster.cut(0, 2);
  cluster.run_for(Millis(1100));
  ASSERT_TRUE(service.lease_lapsed(kKey.actor, kKey.key, cluster.now()));
  service.renew(kKey, *cluster.plan(0, kKey), cluster.now());
  cluster.pump(0);

  const SteadyInstant start = cluster.now();
  const auto saved = cluster.wait(cluster.write(0, kKey, state("v1"), token));
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ok()) << saved->error().message;
  EXPECT_LE(cluster.now(), instant_after(start, ReplicationService::kPromiseWindow) + Millis(50));
  EXPECT_FALSE(service.lease_lapsed(kKey.actor, kKey.key, cluster.now()));
}

TEST(ReplicationService, AMajorityWriteOutlivesALostReplicaAndAnAllWriteDoesNot) {
  struct Case {
    WriteLevel level;
    std::optional<WriteFailure> failure;
  };
  const Case cases[] = {
      {WriteLevel::kOne, std::nullopt},
      {WriteLevel::kMajority, std::nullopt},
      {WriteLevel::kAll, unavailable("m:Account/k: the replicas did not confirm in time: it reached 2 of "
                                      "its 3 replicas and needs 3")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    ServiceCluster cluster(3);
    cluster.types[kKey.actor] = settings(c.level);
    const uint64_t token = cluster.activated(0, kKey, state("v0"));
    ASSERT_NE(token, 0u);
    cluster.set_down(2, true);
    const SteadyInstant start = cluster.now();
    const auto answer = cluster.wait(cluster.write(0, kKey, state("v1"), token));
    ASSERT_TRUE(answer);
    EXPECT_EQ(failure_of(answer), c.failure);
    if (c.failure) {
      EXPECT_EQ(cluster.now() - start, std::chrono::seconds(5));
    }
  }
}

TEST(ReplicationService, OperationsThatGetNoAnswerFailAtTheirDeadline) {
  enum class Op { kActivate, kWrite, kDelete, kDurableWrite };
  struct Case {
    Op op;
    WriteLevel level;
    std::string text;
    bool as_write;
  };
  const Case cases[] = {
      // "all" reads from one promise, then waits for every replica to
      // confirm the activation's write.
      {Op::kActivate, WriteLevel::kAll,
       "m:Account/k: the replicas did not answer in time: it reached 1 of its 3 replicas and needs 3", false},
      {Op::kWrite, WriteLevel::kMajority,
       "m:Account/k: the replicas did not confirm in time: it reached 1 of its 3 replicas and needs 2", true},
      {Op::kDelete, WriteLevel::kMajority,
       "m:Account/k: the replicas did not confirm in time: it reached 1 of its 3 replicas and needs 2", true},
      {Op::kDurableWrite, WriteLevel::kMajority, "m:Account/k: the store did not answer in time", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ServiceCluster cluster(3);
    cluster.types[kKey.actor] = settings(
        c.level, c.op == Op::kDurableWrite ? DurableMode::every_write() : DurableMode::none(),
        Duration{2, 0});
    uint64_t token = 0;
    if (c.op != Op::kActivate) {
      token = cluster.activated(0, kKey, state("v0"));
      ASSERT_NE(token, 0u);
    }
    if (c.op == Op::kDurableWrite) {
      // The store answers, but after the deadline: that answer is ignored.
      cluster.node(0).store.delay = Millis(3000);
    } else {
      cluster.set_down(1, true);
      cluster.set_down(2, true);
    }
    const SteadyInstant start = cluster.now();
    std::optional<WriteFailure> failure;
    if (c.op == Op::kActivate) failure = failure_of(cluster.wait(cluster.activate(0, kKey, state("v0"))));
    if (c.op == Op::kWrite || c.op == Op::kDurableWrite) {
      failure = failure_of(cluster.wait(cluster.write(0, kKey, state("v1"), token)));
    }
    if (c.op == Op::kDelete) failure = failure_of(cluster.wait(cluster.remove(0, kKey, token)));
    EXPECT_EQ(failure, unavailable(c.text));
    EXPECT_EQ(cluster.now() - start, std::chrono::seconds(2));
    cluster.run_for(Millis(5000));
    const auto failures = cluster.write_failures(0);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message, c.text);
    EXPECT_EQ(failures[0].write, c.as_write);
    EXPECT_EQ(cluster.replication(0).pending(kKey), nullptr);
  }
}

// A write that an activation submits while its earlier write is still in
// flight replaces that one, whose pages it holds: both end together, each
// with an answer, confirmed or failed.
TEST(ReplicationService, AWriteReplacedInFlightEndsWithTheWriteThatReplacedIt) {
  ServiceCluster cluster(3);
  cluster.types[kKey.actor] = settings(WriteLevel::kMajority, DurableMode::none(), Duration{2, 0});
  const uint64_t token = cluster.activated(0, kKey, state("v0"));
  ASSERT_NE(token, 0u);
  for (const bool reachable : {true, false}) {
    SCOPED_TRACE(reachable ? "confirmed" : "failed");
    cluster.set_down(1, !reachable);
    cluster.set_down(2, !reachable);
    const auto earlier = cluster.write(0, kKey, state("v1"), token);
    const auto later = cluster.write(0, kKey, state("v2"), token);
    const std::optional<WriteAnswer> answer = cluster.wait(later);
    ASSERT_TRUE(answer);
    const std::optional<WriteAnswer> replaced = earlier->try_recv();
    ASSERT_TRUE(replaced) << "the replaced write got no answer";
    EXPECT_EQ(replaced->ok(), reachable);
    EXPECT_EQ(failure_of(replaced), failure_of(answer));
  }
}

// An activation given up because its key moved to another owner answers
// its caller so, and is no failure to report: the key's messages go on to
// the new owner.
TEST(ReplicationService, AnActivationAbandonedAsMovedIsNotReported) {
  ServiceCluster cluster(3);
  cluster.set_down(1, true);
  cluster.set_down(2, true);
  const auto activation = cluster.activate(0, kKey, state("v0"));
  const WriteFailure moved{WriteFailure::Kind::Fenced, "m:Account/k moved to another owner"};
  cluster.replication(0).abandon(kKey, moved);
  cluster.pump(0);
  EXPECT_EQ(failure_of(activation->try_recv()), moved);
  EXPECT_TRUE(cluster.write_failures(0).empty());
}

// A round waits for the promise of every replica held alive for its
// window, then for a quorum until its operation's deadline: a slow network
// or a silent replica delays the key, and only replicas held dead make it
// unavailable as the window ends.
TEST(ReplicationService, AnActivationWaitsForAMajorityUntilItsDeadline) {
  struct Case {
    const char* name;
    size_t answering;  // replicas that promise, node 0's own included
    size_t held_dead;  // of those that do not
    Millis one_way;    // how long a message takes from one node to another
    std::string failure;
    Millis ended_after;
  };
  const Case cases[] = {
      {"two of three, the third silent: when the window ends", 2, 0, Millis(1), "", Millis(202)},
      {"all three, each round trip 400 ms", 3, 0, Millis(200), "", Millis(800)},
      {"one, two silent held alive", 1, 0, Millis(1),
       "m:Account/k: the replicas did not answer in time: it reached 1 of its 3 replicas and needs 2", Millis(5000)},
      {"one, a silent one held alive and one held dead", 1, 1, Millis(1),
       "m:Account/k: the replicas did not answer in time: it reached 1 of its 3 replicas and needs 2", Millis(5000)},
      {"one, two held dead", 1, 2, Millis(1),
       "m:Account/k: too few replicas answered: it reached 1 of its 3 replicas and needs 2", Millis(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceCluster cluster(3);
    cluster.faults.min_latency = cluster.faults.max_latency = c.one_way;
    for (size_t i = c.answering; i < 3; ++i) cluster.cut(0, i);
    for (size_t i = 3 - c.held_dead; i < 3; ++i) cluster.set_down(i, true);
    const SteadyInstant start = cluster.now();
    const auto answer = cluster.wait(cluster.activate(0, kKey, state("v0")));
    ASSERT_TRUE(answer);
    EXPECT_EQ(cluster.now() - start, c.ended_after);
    if (c.failure.empty()) {
      EXPECT_TRUE(std::holds_alternative<activation::Activated>(*answer)) << failure_of(answer)->message;
      continue;
    }
    EXPECT_EQ(failure_of(answer), unavailable(c.failure));
    ASSERT_EQ(cluster.write_failures(0).size(), 1u);
    EXPECT_FALSE(cluster.write_failures(0)[0].write);
  }
}

TEST(ReplicationService, OnlyAChangedReplicaSetClaimsTheKeyAgainBeforeAWrite) {
  ServiceCluster cluster(4);
  std::vector<NodeId> candidates{cluster.node(0).id, cluster.node(1).id, cluster.node(2).id};
  cluster.candidates = [&](const ActorKey&) { return candidates; };
  const uint64_t token = cluster.activated(0, kKey, state("v0"));

  auto same = cluster.write(0, kKey, state("v1"), token);
  EXPECT_FALSE(cluster.replication(0).pending(kKey)->window_end.has_value());
  ASSERT_TRUE(cluster.wait(same)->ok());

  candidates[2] = cluster.node(3).id;
  auto changed = cluster.write(0, kKey, state("v2"), token);
  EXPECT_TRUE(cluster.replication(0).pending(kKey)->window_end.has_value());
  ASSERT_TRUE(cluster.wait(changed)->ok());
  cluster.run_for(Millis(10));
  EXPECT_EQ(testing::held_pages(cluster.replication(3).replica(), kKey.actor, kKey.key),
            active_state("v2"));
}

// A replica that dropped out of the key's candidates may never answer: a
// round re-planned without it goes on with the candidates left.
TEST(ReplicationService, ARoundReplannedWithoutADroppedReplicaGoesOn) {
  ServiceCluster cluster(3);
  std::vector<NodeId> candidates{cluster.node(0).id, cluster.node(1).id};
  cluster.candidates = [&](const ActorKey&) { return candidates; };
  const auto replan = [&] {
    cluster.run_for(Millis(50));
    candidates = {cluster.node(0).id};
    cluster.replication(0).replan(kKey, *cluster.plan(0, kKey), cluster.now());
    cluster.pump(0);
  };

  // An activation whose replica answered its claim, then went silent.
  cluster.faults.min_latency = cluster.faults.max_latency = Millis(10);
  auto activation = cluster.activate(0, kKey, state("v0"));
  cluster.run_for(Millis(25));
  ASSERT_TRUE(std::holds_alternative<Owner::Writing>(cluster.replication(0).owner(kKey)->phase()));
  cluster.set_down(1, true);
  replan();
  const auto activated = cluster.wait(activation);
  ASSERT_TRUE(activated && std::holds_alternative<activation::Activated>(*activated))
      << failure_of(activated)->message;
  const uint64_t token = std::get<activation::Activated>(*activated).token;

  // A write that claims the key on a new replica set first.
  cluster.set_down(1, false);
  candidates = {cluster.node(0).id, cluster.node(2).id};
  cluster.set_down(2, true);
  auto written = cluster.write(0, kKey, state("v1"), token);
  replan();
  const auto saved = cluster.wait(written);
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->ok()) << saved->error().message;
}

TEST(ReplicationService, AStateThatCannotBeCutIntoMessagesIsTooLarge) {
  ServiceCluster cluster(3, {.part_bytes = 40});
  const uint64_t token = cluster.activated(0, kKey, state("v0"));
  const std::string name(24, 'n');
  const auto failure = failure_of(cluster.wait(cluster.write(0, kKey, page_map({{name, "x"}}), token)));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind, WriteFailure::Kind::TooLarge);
  EXPECT_EQ(failure->message,
            "m:Account/k: the field nnnnnnnnnnnnnnnnnnnnnnnn has a name of 24 bytes, which leaves no "
            "room for its data in the 40 bytes a message has for the state; raise `Limits.message` "
            "on every node and client");
  ASSERT_EQ(cluster.write_failures(0).size(), 1u);
  EXPECT_EQ(cluster.write_failures(0)[0].reason, WriteFailure::Kind::TooLarge);
}

TEST(ReplicationService, AKeyWhoseRoundsRanOutCannotBeActivated) {
  ServiceCluster cluster(3);
  cluster.replication(0).on_request(
      Prepare{kKey.actor, kKey.key, Epoch{std::numeric_limits<uint64_t>::max(), cluster.node(1).id}},
      false, cluster.now());
  const auto answer = cluster.wait(cluster.activate(0, kKey, state("v0")));
  EXPECT_EQ(failure_of(answer),
            unavailable("m:Account/k: no round is left to claim the key with on this node: a replica "
                        "or the store holds round 18446744073709551615, the largest there is"));
}

TEST(ReplicationService, ReplicasListTheKeysAnotherNodesOwnerWrote) {
  ServiceCluster cluster(3);
  const uint64_t token = cluster.activated(0, kKey, state("v0"));
  ASSERT_TRUE(cluster.wait(cluster.write(0, kKey, state("v1"), token))->ok());
  cluster.run_for(Millis(10));
  EXPECT_TRUE(cluster.node(0).accepted_from_others.empty());
  // One entry for every write accepted: the activation's and the write's.
  const std::vector<ActorKey> twice{kKey, kKey};
  EXPECT_EQ(cluster.node(1).accepted_from_others, twice);
  EXPECT_EQ(cluster.node(2).accepted_from_others, twice);
}

TEST(ReplicationService, ARequestNamingANodeWithoutAddressIsDropped) {
  ReplicationService service(testing::test_node(1), 4128768, Duration{5, 0}, Duration{30, 0},
                             std::make_shared<ReplicationCounters>());
  NodeId client = testing::test_node(9);
  client.address.reset();
  const Stamp stamp{Epoch{7, client}, 1};
  const ReplicaRequest requests[] = {
      Prepare{"m:A", "k", Epoch{7, client}},
      Accept{"m:A", "k", stamp, std::nullopt, 0, true, page_map({{".", "x"}}), {}},
      FetchPages{"m:A", "k", Epoch{7, client}, {"."}, 0},
      Bury{"m:A", "k", stamp, client},
  };
  for (const ReplicaRequest& request : requests) service.on_request(request, false, SteadyInstant{});
  EXPECT_TRUE(service.take_outbox().empty());
  EXPECT_TRUE(service.take_accepted_from_others().empty());
  EXPECT_EQ(service.replica().promised("m:A", "k"), std::nullopt);
  EXPECT_TRUE(service.replica().list().empty());
}

}  // namespace
}  // namespace quorl
