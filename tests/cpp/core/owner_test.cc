/*
 * Runs an Owner of one key against real Replica objects and checks what it sends, what it decides
 * and what the replicas hold afterwards. Calls such as activate, submit and delete_key give
 * requests; the fixture hands them to the replicas, feeds the answers to on_answer and repeats
 * with whatever that sends next. A round of Prepare and Promise claims an epoch, then Accept
 * requests carry the state under it; in a durable mode an activation also waits for the store's
 * answer. Tests that need a lost, late or doubled message work on the request and answer lists
 * themselves.
 */
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "core/replication/owner.h"
#include "core/replication/parts.h"
#include "core/replication/replica.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::held_pages;
using testing::page_map;
using testing::stamp_of;
using testing::test_node;

const std::string kAccountActor = "m:Account";
const std::string kAlice = "alice";
// 4194304 - 65536 = 4128768, the size quoted in the refusal text of the last test.
constexpr uint64_t kDefaultBudget = 4194304 - 65536;

TEST(WriteLevels, ConfirmationsAndSettledPromisesByReplicaCount) {
  struct Case {
    WriteLevel level;
    uint64_t replicas;
    uint64_t required;
    // Promises needed before a round may decide, counting only replicas that are not still
    // receiving their copy.
    uint64_t settled;
  };
  // For kMajority and kAll the two numbers add up to more than the replica count (4 replicas: 3 +
  // 3 = 6; 5 replicas at kAll: 5 + 1 = 6), so a settled round hears at least one replica that
  // confirmed the last write. kOne with three replicas gives 1 + 1 = 2 and has no such overlap.
  const std::vector<Case> cases = {
      {WriteLevel::kOne, 1, 1, 1},      {WriteLevel::kOne, 3, 1, 1},
      {WriteLevel::kOne, 5, 1, 1},      {WriteLevel::kMajority, 1, 1, 1},
      {WriteLevel::kMajority, 2, 2, 2}, {WriteLevel::kMajority, 3, 2, 2},
      {WriteLevel::kMajority, 4, 3, 3}, {WriteLevel::kMajority, 5, 3, 3},
      {WriteLevel::kAll, 1, 1, 1},      {WriteLevel::kAll, 3, 3, 1},
      {WriteLevel::kAll, 5, 5, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << int(c.level) << ", " << c.replicas << " replicas");
    std::vector<NodeId> replicas;
    // The replicas are nodes 1 to 5 at most; the owner, node 9, is none of them.
    for (uint64_t i = 0; i < c.replicas; ++i) replicas.push_back(test_node(static_cast<uint8_t>(i + 1)));
    const Owner owner(kAccountActor, kAlice, replicas, c.level, DurableMode::none(), kDefaultBudget, test_node(9),
                      0);
    EXPECT_EQ(owner.required(), c.required);
    EXPECT_EQ(owner.settled_required(), c.settled);
  }
}

// An owner of one key with three real replica stores, and the plumbing that
// carries requests to them and answers back.
class OwnerTest : public ::testing::Test {
 protected:
  // The stores take the budget of this moment. A test that shrinks budget_ for the replicas too
  // builds them again; otherwise the change reaches only the owners made after it.
  OwnerTest() {
    for (const NodeId& node : replicas_) stores_.emplace(node, Replica(node, budget_));
  }

  // A new owner on this node, starting above every round the replicas promised,
  // as the replication service starts it above its own replica's promise.
  Owner make(WriteLevel level = WriteLevel::kMajority, DurableMode durable = DurableMode::none()) {
    // Stays zero while no replica has promised the key, so the first activation claims round 1.
    // Replicas reject an epoch below the one they promised, so too low a start would get the new
    // owner fenced.
    uint64_t start = 0;
    for (const auto& [node, store] : stores_) {
      if (const auto promised = store.promised(kAccountActor, kAlice)) start = std::max(start, promised->round);
    }
    return Owner(kAccountActor, kAlice, replicas_, level, durable, budget_, self_, start);
  }

  // Each request answered by its replica, in order; `receiving` marks the
  // answers of those replicas.
  std::vector<ReplicaAnswer> answers(const RequestOutbox& outbox,
                                     const std::vector<NodeId>& receiving = {}) {
    std::vector<ReplicaAnswer> out;
    for (const OutgoingRequest& request : outbox) {
      // Stands for a replica whose copy of the state is still on its way; the owner does not count
      // its answers as settled.
      const bool is_receiving =
          std::find(receiving.begin(), receiving.end(), request.target) != receiving.end();
      auto answer = stores_.at(request.target).handle(request.request, is_receiving);
      // A replica may give no answer, so the list can be shorter than the outbox. Tests that index
      // into it rely on each request having been answered.
      if (answer) out.push_back(std::move(*answer));
    }
    return out;
  }

  // Runs requests and their consequences until nothing is left to send or a
  // store operation waits; returns the store operation and the result.
  OwnerStep settle(Owner& owner, RequestOutbox outbox) {
    OwnerStep total;
    // Works in waves: all answers to one outbox are taken before the requests they caused go out.
    // The loop also ends when the owner waits for a store load, as that leaves nothing to send;
    // the caller must then go on with on_store_answer.
    while (!outbox.empty()) {
      RequestOutbox next;
      for (ReplicaAnswer& answer : answers(outbox)) {
        OwnerStep step = owner.on_answer(std::move(answer));
        for (OutgoingRequest& request : step.outbox) next.push_back(std::move(request));
        // The last store operation and the first result are kept, so a later answer cannot replace
        // the result that decided. The outbox of total stays empty, since follow-up requests go
        // into next.
        if (step.store) total.store = std::move(step.store);
        if (step.result && !total.result) total.result = std::move(step.result);
      }
      outbox = std::move(next);
    }
    return total;
  }

  // An owner that activated the key, created with `initial` when new.
  Owner activated(const PageMap& initial, WriteLevel level = WriteLevel::kMajority,
                  DurableMode durable = DurableMode::none()) {
    Owner owner = make(level, durable);
    // The quorum of 3 makes the owner hear all three replicas before it decides.
    OwnerStep step = settle(owner, *owner.activate(initial, 3));
    // A durable owner stops at the load. Telling it that the store has nothing lets it go on with
    // what the replicas hold.
    if (step.store) step = settle(owner, owner.on_store_answer(LoadedState::nothing()).outbox);
    EXPECT_EQ(step.result->kind, OwnerResult::Kind::Activated);
    return owner;
  }

  PageMap held_by(const NodeId& node) const { return held_pages(stores_.at(node), kAccountActor, kAlice); }

  // Not one of the replicas, so the owner never has a copy of its own to answer from in these
  // tests.
  const NodeId self_ = test_node(9);
  const std::vector<NodeId> replicas_ = {test_node(1), test_node(2), test_node(3)};
  uint64_t budget_ = 4096;
  std::map<NodeId, Replica, NodeIdLess> stores_;
};

TEST_F(OwnerTest, ActivationCreatesAMissingKeyOrReportsItMissing) {
  // Without an initial state an absent key is reported and not created. The replicas still
  // promised round 1 to this owner, which is why the next one claims round 2.
  Owner missing = make();
  EXPECT_EQ(settle(missing, *missing.activate(std::nullopt, 3)).result, OwnerResult::missing());

  Owner owner = make();
  EXPECT_EQ(settle(owner, *owner.activate(page_map({{".", "zero"}}), 3)).result,
            OwnerResult::activated(page_map({{".", "zero"}}), true));
  EXPECT_EQ(owner.epoch().round, 2u);
  EXPECT_EQ(owner.held()->stamp, stamp_of(2, self_, 1));
  // The replicas hold an extra page "@active" beside the given ones. The activation result above
  // leaves it out, so the two page maps differ on purpose.
  for (const NodeId& node : replicas_)
    EXPECT_EQ(held_by(node), page_map({{".", "zero"}, {"@active", ""}}));
}

TEST_F(OwnerTest, ActivationResumesTheLatestStateUnderANewEpoch) {
  Owner first = activated(page_map({{".", "zero"}}));
  ASSERT_EQ(settle(first, *first.submit_active(page_map({{".", "one"}}))).result, OwnerResult::saved());

  Owner second(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_,
               test_node(8), first.highest_round());
  // The initial state is for a missing key only; here the stored one wins, and false says that
  // nothing was created.
  EXPECT_EQ(settle(second, *second.activate(page_map({{".", "ignored"}}), 3)).result,
            OwnerResult::activated(page_map({{".", "one"}}), false));
  // The first owner wrote versions 1 and 2. The second writes the state again one round higher,
  // the version runs on to 2 + 1 = 3, and the base names the write it was read from.
  EXPECT_EQ(second.held()->stamp, stamp_of(first.highest_round() + 1, test_node(8), 3));
  EXPECT_EQ(second.held()->base, stamp_of(first.highest_round(), self_, 2));
  // The first owner is fenced at its next write.
  EXPECT_EQ(settle(first, *first.submit_active(page_map({{".", "stale"}}))).result,
            OwnerResult::fenced());
}

TEST_F(OwnerTest, ActivationFetchesAStateTooLargeForThePromise) {
  // The first page below has 150 bytes, more than a whole budget of 64, so a promise cannot carry
  // the state and the owner has to fetch it. The stores are built again to work with the same
  // small budget.
  budget_ = 64;
  stores_.clear();
  for (const NodeId& node : replicas_) stores_.emplace(node, Replica(node, budget_));
  Owner first = make();
  PageMap big = page_map({{".", std::string(150, 'x')}, {"b", "bee"}});
  ASSERT_TRUE(settle(first, *first.activate(big, 3)).result);

  Owner second(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_,
               test_node(8), first.highest_round());
  const RequestOutbox prepares = *second.activate(std::nullopt, 3);
  OwnerStep step;
  // Each promise overwrites step. The fetch comes with the last one, which completes the quorum of
  // 3.
  for (ReplicaAnswer& promise : answers(prepares)) step = second.on_answer(std::move(promise));
  ASSERT_TRUE(std::holds_alternative<Owner::Fetching>(second.phase()));
  // A single replica is asked, and the parts are read one after another, beginning at 0.
  ASSERT_EQ(step.outbox.size(), 1u);
  const auto& fetch = std::get<FetchPages>(step.outbox[0].request);
  EXPECT_EQ(fetch.names, (std::vector<std::string>{".", "@active", "b"}));
  EXPECT_EQ(fetch.part, 0u);

  const OwnerStep rest = settle(second, step.outbox);
  EXPECT_EQ(rest.result, OwnerResult::activated(big, false));
  // Creation wrote version 1 and this activation version 2, so a state read in parts is written
  // again just like one that came with the promises.
  EXPECT_EQ(second.held()->stamp.version, 2u);
}

TEST_F(OwnerTest, FetchIgnoresOtherPartsAndIsFencedByAChangedSource) {
  Owner owner = make();
  // No store holds this stamp: the promises and pages below are built by hand, which gives the
  // test control over part numbers and stamps.
  const Stamp source = stamp_of(1, test_node(7), 4);
  (void)owner.activate(std::nullopt, 3);
  // 5000 bytes is above the budget of 4096 and the promises carry no pages, so the owner must
  // fetch.
  const std::vector<PageSize> sizes = {{".", 5000}};
  for (const NodeId& node : replicas_) {
    (void)owner.on_answer(Promise{kAccountActor, kAlice, owner.epoch(), node, source, sizes, {}, false});
  }
  ASSERT_TRUE(std::holds_alternative<Owner::Fetching>(owner.phase()));
  const auto pages = [&](uint32_t part, Stamp accepted) {
    return Pages{kAccountActor, kAlice, owner.epoch(), accepted, part, false, page_map({{".", "abc"}})};
  };
  // Part 0 is not final, so part 1 is asked for. Part 2 is then out of turn and dropped, and the
  // fetch goes on. Part 1 under version 5 shows that the source changed during the read; joining
  // it to part 0 of version 4 would mix two states, so the activation is given up.
  EXPECT_EQ(owner.on_answer(pages(0, source)).outbox.size(), 1u);
  EXPECT_TRUE(owner.on_answer(pages(2, source)).outbox.empty());
  EXPECT_TRUE(std::holds_alternative<Owner::Fetching>(owner.phase()));
  EXPECT_EQ(owner.on_answer(pages(1, stamp_of(1, test_node(7), 5))).result, OwnerResult::fenced());
  EXPECT_TRUE(std::holds_alternative<Owner::Idle>(owner.phase()));
}

TEST_F(OwnerTest, PromisesCountOncePerReplicaOfTheCurrentEpoch) {
  Owner owner = make();
  (void)owner.activate(std::nullopt, 3);
  const Epoch current = owner.epoch();
  // The promises report no state, so a round that decides on them finds the key missing.
  const auto promise = [&](const Epoch& epoch, const NodeId& replica) {
    return owner.on_answer(Promise{kAccountActor, kAlice, epoch, replica, std::nullopt, {}, {}, false});
  };
  // An epoch is a round and a node together: an older round does not match, and neither does the
  // same round claimed by node 4.
  EXPECT_FALSE(promise({current.round - 1, self_}, test_node(1)).result);
  EXPECT_FALSE(promise({current.round, test_node(4)}, test_node(1)).result);
  EXPECT_FALSE(promise(current, test_node(5)).result);  // not a replica of the key
  EXPECT_FALSE(promise(current, test_node(1)).result);
  // A duplicate. If it counted, node 2 would make it three and the round would decide before node
  // 3 was heard.
  EXPECT_FALSE(promise(current, test_node(1)).result);
  EXPECT_FALSE(promise(current, test_node(2)).result);
  EXPECT_EQ(std::get<Owner::Promising>(owner.phase()).promises.size(), 2u);
  EXPECT_EQ(promise(current, test_node(3)).result, OwnerResult::missing());
}

TEST_F(OwnerTest, DecidesOnceThePromisesReachTheQuorumOrMore) {
  struct Case {
    const char* name;
    uint64_t quorum;
    std::vector<bool> receiving;  // of each promise, in arrival order
    size_t decided_after;         // 0: never without force
  };
  // Three replicas at kMajority need 2 settled promises. A quorum of 5 is cut down to the 3
  // replicas there are. In the third row two promises reach the quorum but only one is settled, so
  // the round waits for the third. In the last row all have answered with one settled, and only
  // the end of the window closes the round, with 1 of 2.
  const std::vector<Case> cases = {
      {"quorum above the replica count", 5, {false, false, false}, 3},
      {"quorum reached", 2, {false, false}, 2},
      {"a receiving promise makes the round wait past the quorum", 2, {true, false, false}, 3},
      {"too few settled among all", 3, {true, true, false}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner = make();
    (void)owner.activate(std::nullopt, c.quorum);
    size_t decided = 0;
    for (size_t i = 0; i < c.receiving.size(); ++i) {
      const OwnerStep step = owner.on_answer(
          Promise{kAccountActor, kAlice, owner.epoch(), replicas_[i], std::nullopt, {}, {}, c.receiving[i]});
      // Keeps the first decision; 0 can still mean none, as the count starts at 1.
      if (step.result && decided == 0) decided = i + 1;
    }
    EXPECT_EQ(decided, c.decided_after);
    if (c.decided_after == 0) {
      EXPECT_EQ(owner.on_window_end().result, OwnerResult::insufficient(1, 2));
    }
  }
}

// When its window ends a round decides on a quorum of settled promises; short
// of one it waits for the promise that completes it, unless the replicas
// held alive that it has not heard from are too few.
TEST_F(OwnerTest, AtTheEndOfItsWindowARoundDecidesOnAQuorumOrWaitsForOne) {
  struct Case {
    const char* name;
    uint64_t alive;           // the replicas held alive, the round's quorum
    size_t promised_before;   // settled promises before the window ends
    bool ends_short;          // Insufficient at the window's end
  };
  // A round ends short when its settled promises and the replicas held alive but not yet heard add
  // up to less than 2: 1 + (1 - 1) = 1 ends, while 1 + (2 - 1) = 2 and 0 + 2 = 2 wait.
  const std::vector<Case> cases = {
      {"a quorum in: decided at once", 3, 2, false},
      {"one of three, two more held alive: waits", 3, 1, false},
      {"one of three, one more held alive: waits", 2, 1, false},
      {"one of three, no other held alive: ends short", 1, 1, true},
      {"none yet, two held alive: waits", 2, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner = make();
    const RequestOutbox round = *owner.activate(std::nullopt, c.alive);
    std::vector<ReplicaAnswer> promises = answers(round);
    size_t next = 0;
    for (; next < c.promised_before; ++next) {
      // No row may decide this early: the first has 2 of a quorum of 3, and the fourth meets its
      // quorum of 1 but lacks a second settled promise.
      ASSERT_FALSE(owner.on_answer(std::move(promises[next])).result) << "decided before the window ended";
    }
    const OwnerStep ended = owner.on_window_end();
    if (c.ends_short) {
      EXPECT_EQ(ended.result, OwnerResult::insufficient(c.promised_before, 2));
      continue;
    }
    if (c.promised_before >= 2) {
      EXPECT_EQ(ended.result, OwnerResult::missing());
      continue;
    }
    EXPECT_FALSE(ended.result);
    // The promises that come after the window: the one that completes the
    // quorum decides, whatever the round waited for before.
    std::optional<OwnerResult> decided;
    size_t decided_at = 0;
    // next goes on where the loop above stopped, so no promise is handed in twice.
    for (; next < promises.size() && !decided; ++next) {
      decided = owner.on_answer(std::move(promises[next])).result;
      decided_at = next + 1;
    }
    EXPECT_EQ(decided, OwnerResult::missing());
    // Two in total, even where the quorum was 3: once the window has ended a settled majority is
    // enough.
    EXPECT_EQ(decided_at, 2u);
  }

  // A window that ends again changes nothing.
  Owner decided = make();
  const RequestOutbox round = *decided.activate(std::nullopt, 3);
  // Two of the three requests are answered, so the quorum of 3 leaves the round open for the
  // window to close. After that decision there is no round left for a second window end to act on.
  for (ReplicaAnswer& promise : answers({round[0], round[1]})) (void)decided.on_answer(std::move(promise));
  EXPECT_EQ(decided.on_window_end().result, OwnerResult::missing());
  EXPECT_EQ(decided.on_window_end().result, std::nullopt);
}

TEST_F(OwnerTest, RejectedFencesOnlyAboveTheEpoch) {
  Owner owner = make();
  (void)owner.activate(std::nullopt, 3);
  const Epoch current = owner.epoch();
  // The first rejection names another actor and the second comes from a node that is no replica,
  // so both are dropped. Round 40 must not be learnt either, or highest_round would not be 7
  // below.
  EXPECT_FALSE(owner.on_answer(Rejected{kAlice, kAlice, test_node(1), current}).result);
  EXPECT_FALSE(owner.on_answer(Rejected{kAccountActor, kAlice, test_node(6), {40, test_node(6)}}).result);
  // Round 7 is above the epoch claimed here, so another owner has the key. The round is
  // remembered, and the next claim takes 7 + 1 = 8.
  EXPECT_EQ(owner.on_answer(Rejected{kAccountActor, kAlice, test_node(2), {7, test_node(4)}}).result,
            OwnerResult::fenced());
  EXPECT_EQ(owner.highest_round(), 7u);
  (void)owner.activate(std::nullopt, 3);
  EXPECT_EQ(owner.epoch().round, 8u);

  // In Idle a rejection still teaches the round, but fences nothing.
  EXPECT_FALSE(owner.on_answer(Rejected{kAccountActor, kAlice, test_node(2), {7, test_node(4)}}).result);
}

TEST_F(OwnerTest, TheLargestRoundLeavesNoRoundToClaimTheKeyWith) {
  // A claim takes the highest known round plus one. From this value the sum would wrap around to 0
  // and rank below every other epoch, so the owner has to refuse.
  const uint64_t last = std::numeric_limits<uint64_t>::max();
  const std::string text =
      "m:Account/alice: no round is left to claim the key with on this node: a replica or the store "
      "holds round 18446744073709551615, the largest there is";
  {
    SCOPED_TRACE("learnt from a rejection");
    Owner owner = make();
    (void)owner.activate(std::nullopt, 3);
    ASSERT_EQ(owner.on_answer(Rejected{kAccountActor, kAlice, test_node(1), {last, test_node(4)}}).result,
              OwnerResult::fenced());
    // The refusal is an error of activate itself, so there are no requests to send.
    const auto again = owner.activate(std::nullopt, 3);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), text);
  }
  {
    SCOPED_TRACE("the start round");
    // The constructor accepts the round; the refusal comes with the first activation.
    Owner owner(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_, self_,
                last);
    const auto activation = owner.activate(std::nullopt, 3);
    ASSERT_FALSE(activation.ok());
    EXPECT_EQ(activation.error(), text);
  }
  {
    SCOPED_TRACE("read from the store");
    Owner owner = make(WriteLevel::kMajority, DurableMode::every_write());
    // The replicas have promised before the store's higher stamp is seen. The refusal therefore
    // arrives as a result of on_store_answer and not as an error of activate.
    ASSERT_TRUE(settle(owner, *owner.activate(std::nullopt, 3)).store);
    const Stamp stored = stamp_of(last, NodeId{std::nullopt, test_node(4).incarnation}, 1);
    EXPECT_EQ(owner.on_store_answer(LoadedState::state(page_map({{".", "s"}}), stored)).result,
              OwnerResult::failed(text));
  }
}

TEST_F(OwnerTest, AWriteAfterTheLastVersionClaimsTheKeyInANewEpoch) {
  const uint64_t last = std::numeric_limits<uint64_t>::max();
  // Both passes share the stores, so the handed stamp is worked out anew in each, one round above
  // what the earlier pass left promised.
  for (const bool deletion : {false, true}) {
    SCOPED_TRACE(deletion ? "a deletion" : "a write");
    // A handoff left the key at the last version, above every round so far.
    const Stamp handed = stamp_of(make().highest_round() + 1, test_node(7), last);
    for (auto& [node, store] : stores_) {
      // Placed in each store as a whole entry, with the stamp's epoch as the promised one, so that
      // no owner has to count up to the last version.
      store.install_entry(kAccountActor, KeyEntry{kAlice, handed, handed.epoch, page_map({{".", "v"}}), 0, true});
    }
    Owner owner = activated(page_map({{".", "unused"}}));
    // The activation writes under a new epoch but cannot raise the version any further.
    ASSERT_EQ(owner.held()->stamp.version, last);
    const uint64_t round = owner.epoch().round;

    // A write in this epoch would carry the activation's stamp again.
    const RequestOutbox claim =
        deletion ? *owner.delete_key() : *owner.submit_active(page_map({{".", "w"}}));
    ASSERT_TRUE(std::holds_alternative<Prepare>(claim[0].request));
    EXPECT_EQ(settle(owner, claim).result, OwnerResult::saved());
    // Versions start again at 1. The higher round still puts this write after the one with the
    // last version.
    EXPECT_EQ(owner.held()->stamp, stamp_of(round + 1, self_, 1));
    EXPECT_TRUE(std::holds_alternative<Accept>((*owner.submit_active(page_map({{".", "x"}})))[0].request));
  }
}

TEST_F(OwnerTest, LatestWriteBeingADeletionMakesTheKeyMissing) {
  Owner first = activated(page_map({{".", "v"}}));
  // A deletion is a write as well: it replaces the pages by a tombstone that the replicas keep
  // with its stamp. If they just forgot the key, a replica that missed the deletion could bring
  // the older state back.
  ASSERT_EQ(settle(first, *first.delete_key()).result, OwnerResult::saved());
  for (const NodeId& node : replicas_) EXPECT_EQ(held_by(node), tombstone_page());

  Owner second(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_,
               test_node(8), first.highest_round());
  EXPECT_EQ(settle(second, *second.activate(std::nullopt, 3)).result, OwnerResult::missing());
  const PageMap initial = page_map({{".", "fresh"}});
  // An owner may activate again after a missing key. The tombstone counts as no state, so the
  // given one is used and true reports a creation.
  EXPECT_EQ(settle(second, *second.activate(initial, 3)).result, OwnerResult::activated(initial, true));
}

TEST_F(OwnerTest, WritesSendOnlyWhatChanged) {
  Owner owner = activated(page_map({{".", "v"}, {"keep", "k"}, {"gone", "g"}}));
  // An unchanged state is still sent to each replica, without pages, because they have to confirm
  // the new stamp.
  const RequestOutbox same = *owner.submit_active(page_map({{".", "v"}, {"keep", "k"}, {"gone", "g"}}));
  ASSERT_EQ(same.size(), 3u);
  for (const OutgoingRequest& request : same) {
    const auto& accept = std::get<Accept>(request.request);
    EXPECT_EQ(accept.part, 0u);
    EXPECT_TRUE(accept.final);
    EXPECT_TRUE(accept.pages.empty());
    EXPECT_TRUE(accept.dropped.empty());
    // Until the answers arrive held() is the last saved state, which is the one the difference was
    // taken from.
    EXPECT_EQ(accept.base, owner.held()->stamp);
  }
  EXPECT_EQ(settle(owner, same).result, OwnerResult::saved());

  // A large new page spans several parts; the dropped name rides on the last.
  budget_ = 64;
  // The stores keep the larger budget from the fixture, so here only the owner splits its
  // messages.
  Owner small(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_, test_node(8),
              owner.highest_round());
  ASSERT_TRUE(settle(small, *small.activate(std::nullopt, 3)).result);
  // submit takes the state as given, while submit_active adds the "@active" page. Leaving that
  // page out makes it a dropped name, together with "gone".
  const RequestOutbox parts = *small.submit(page_map({{".", std::string(100, 'n')}, {"keep", "k"}}));
  // These pointers refer into parts, which has to stay alive and unchanged while they are used.
  std::vector<const Accept*> to_first;
  for (const OutgoingRequest& request : parts) {
    if (request.target == replicas_[0]) to_first.push_back(&std::get<Accept>(request.request));
  }
  // Two parts of 64 bytes would do for 100 bytes of data alone; the page's name and its fixed cost
  // in each part call for a third.
  ASSERT_GT(to_first.size(), 2u);
  // Parts are numbered from 0 in the order sent. The dropped names come with the final flag, so no
  // page is removed before the whole new state is there.
  for (size_t i = 0; i < to_first.size(); ++i) {
    const bool last = i + 1 == to_first.size();
    EXPECT_EQ(to_first[i]->part, i);
    EXPECT_EQ(to_first[i]->final, last);
    EXPECT_EQ(to_first[i]->dropped,
              last ? (std::vector<std::string>{"@active", "gone"}) : std::vector<std::string>{});
  }
  EXPECT_EQ(settle(small, parts).result, OwnerResult::saved());
  for (const NodeId& node : replicas_) {
    EXPECT_EQ(held_by(node), page_map({{".", std::string(100, 'n')}, {"keep", "k"}}));
  }
}

TEST_F(OwnerTest, ConfirmationsDecideByTheWriteLevel) {
  {
    SCOPED_TRACE("all: a receiving replica confirms the write sent again once its copy arrived");
    // kAll needs 3 confirmations. The first two replicas give 2 and the answer of the receiving
    // one is not counted, so the write stays open.
    Owner owner = activated(page_map({{".", "v"}}), WriteLevel::kAll);
    const RequestOutbox outbox = *owner.submit_active(page_map({{".", "w"}}));
    for (ReplicaAnswer& answer : answers(outbox, {replicas_[2]})) {
      EXPECT_FALSE(owner.on_answer(std::move(answer)).result);
    }
    const RequestOutbox again = owner.write_again_to_receiving();
    ASSERT_FALSE(again.empty());
    for (const OutgoingRequest& request : again) {
      EXPECT_EQ(request.target, replicas_[2]);
      // No base means that the whole state is sent, so it applies whatever copy the replica has
      // received.
      EXPECT_EQ(std::get<Accept>(request.request).base, std::nullopt);
    }
    // Collected by hand because settle keeps only the first result and would hide a second one.
    std::vector<OwnerResult> results;
    for (ReplicaAnswer& answer : answers(again)) {
      if (auto result = owner.on_answer(std::move(answer)).result) results.push_back(*result);
    }
    EXPECT_EQ(results, std::vector<OwnerResult>{OwnerResult::saved()});
    EXPECT_EQ(held_by(replicas_[2]), page_map({{".", "w"}, {"@active", ""}}));
  }
  {
    SCOPED_TRACE("majority: two confirmations, the third never answers");
    Owner owner = activated(page_map({{".", "v"}}));
    const RequestOutbox outbox = *owner.submit_active(page_map({{".", "w"}}));
    std::vector<ReplicaAnswer> confirmations = answers(outbox);
    EXPECT_FALSE(owner.on_answer(confirmations[0]).result);
    // The same replica again, so it is still 1 of 2. The answer of a node outside the replica list
    // does not count either, though its stamp matches.
    EXPECT_FALSE(owner.on_answer(confirmations[0]).result);
    EXPECT_FALSE(
        owner.on_answer(Accepted{kAccountActor, kAlice, owner.last_write()->stamp, test_node(5), false}).result);
    EXPECT_EQ(owner.on_answer(confirmations[1]).result, OwnerResult::saved());
    // The second confirmation decided the write; the third must not report it once more.
    EXPECT_FALSE(owner.on_answer(confirmations[2]).result);
    EXPECT_EQ(owner.held()->pages, page_map({{".", "w"}, {"@active", ""}}));
  }
}

TEST_F(OwnerTest, NeedFullGetsTheWholeLastWrite) {
  Owner owner = activated(page_map({{".", "v"}, {"b", "bee"}}));
  // The third replica lost the key meanwhile.
  ASSERT_TRUE(stores_.at(replicas_[2]).remove(kAccountActor, kAlice));
  const RequestOutbox outbox = *owner.submit_active(page_map({{".", "w"}, {"b", "bee"}}));
  std::vector<ReplicaAnswer> replies = answers(outbox);
  // The request carries a difference to a base that the third replica no longer holds, so it
  // cannot be applied there.
  ASSERT_TRUE(std::holds_alternative<NeedFull>(replies[2]));
  EXPECT_EQ(owner.on_answer(replies[0]).result, std::nullopt);
  EXPECT_EQ(owner.on_answer(replies[1]).result, OwnerResult::saved());

  // The other two have already saved the write. The owner still answers from its last write, so
  // that the third replica catches up. Page "b" did not change and comes along only because this
  // request is a full one.
  const OwnerStep full = owner.on_answer(replies[2]);
  ASSERT_EQ(full.outbox.size(), 1u);
  EXPECT_EQ(full.outbox[0].target, replicas_[2]);
  const auto& accept = std::get<Accept>(full.outbox[0].request);
  EXPECT_EQ(accept.base, std::nullopt);
  EXPECT_EQ(accept.pages, page_map({{".", "w"}, {"@active", ""}, {"b", "bee"}}));
  (void)settle(owner, full.outbox);
  EXPECT_EQ(held_by(replicas_[2]), page_map({{".", "w"}, {"@active", ""}, {"b", "bee"}}));

  // A request for an older stamp than the last write gets nothing, and neither does one from a
  // node outside the replica list.
  EXPECT_TRUE(
      owner.on_answer(NeedFull{kAccountActor, kAlice, stamp_of(1, self_, 1), replicas_[2]}).outbox.empty());
  EXPECT_TRUE(
      owner.on_answer(NeedFull{kAccountActor, kAlice, owner.last_write()->stamp, test_node(5)}).outbox.empty());
}

TEST_F(OwnerTest, ALateCopyOfAnEarlierWriteDoesNotHideASavedOne) {
  Owner first = make();
  const RequestOutbox prepares = *first.activate(page_map({{".", "v1"}}), 3);
  // The creating requests are collected before they are settled, so that one of them can be
  // delivered a second time later on.
  RequestOutbox creates;
  for (ReplicaAnswer& promise : answers(prepares)) {
    for (OutgoingRequest& request : first.on_answer(std::move(promise)).outbox)
      creates.push_back(request);
  }
  ASSERT_EQ(settle(first, creates).result->kind, OwnerResult::Kind::Activated);

  // The second write reaches the first two replicas only; then a copy of
  // the creating write, held up in the network, reaches the first.
  RequestOutbox second_write = *first.submit_active(page_map({{".", "v2"}}));
  // Two of three confirmations are a majority, so v2 counts as saved while the third replica stays
  // at v1.
  std::erase_if(second_write,
                [&](const OutgoingRequest& request) { return request.target == replicas_[2]; });
  ASSERT_EQ(settle(first, second_write).result, OwnerResult::saved());
  (void)answers({creates[0]});

  // An activation that hears from the first and third replicas still finds v2.
  Owner second(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_,
               test_node(8), first.highest_round());
  // With the second replica silent, the first is the only one heard that can know v2. Had the late
  // copy of v1 replaced it there, both promises would show v1 and the saved write would be lost.
  RequestOutbox prepares_two = *second.activate(std::nullopt, 2);
  std::erase_if(prepares_two,
                [&](const OutgoingRequest& request) { return request.target == replicas_[1]; });
  EXPECT_EQ(settle(second, prepares_two).result, OwnerResult::activated(page_map({{".", "v2"}}), false));
}

TEST_F(OwnerTest, ChangedReplicasClaimTheKeyBeforeTheNextWrite) {
  Owner owner = activated(page_map({{".", "v"}}));
  // The list is the same as before. Setting it is enough to make the owner claim a new epoch
  // before it writes again.
  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  const RequestOutbox round = *owner.submit_active(page_map({{".", "w"}}));
  ASSERT_TRUE(std::holds_alternative<Prepare>(round[0].request));
  // One settle covers both halves: the round, and then the write that was submitted to start it.
  EXPECT_EQ(settle(owner, round).result, OwnerResult::saved());
  EXPECT_EQ(held_by(replicas_[0]), page_map({{".", "w"}, {"@active", ""}}));

  // Another owner wrote in between: the round shows its newer stamp.
  Owner other(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_, test_node(8),
              owner.highest_round());
  // The other owner's activation writes the state under its own epoch, which gives the replicas a
  // newer stamp than the one the first owner holds.
  ASSERT_TRUE(settle(other, *other.activate(std::nullopt, 3)).result);
  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  const RequestOutbox fenced_round = *owner.delete_key();
  ASSERT_TRUE(std::holds_alternative<Prepare>(fenced_round[0].request));
  EXPECT_EQ(settle(owner, fenced_round).result, OwnerResult::fenced());
  // The deletion was given up before its write went out, so the pages are still there and not a
  // tombstone.
  EXPECT_EQ(held_by(replicas_[0]), page_map({{".", "w"}, {"@active", ""}}));
}

TEST_F(OwnerTest, WritesClaimTheKeyAgainAfterARoundTheOwnerDidNotWin) {
  Owner owner = activated(page_map({{".", "v"}}));
  // Only this node's replica is held alive: the round ends short.
  owner.set_replicas(replicas_, WriteLevel::kMajority, 1);
  const RequestOutbox round = *owner.submit_active(page_map({{".", "w"}}));
  ASSERT_TRUE(std::holds_alternative<Prepare>(round[0].request));
  (void)owner.on_answer(answers({round[0]})[0]);
  // One settled promise of the 2 a majority needs, and no other replica held alive to wait for.
  EXPECT_EQ(owner.on_window_end().result, OwnerResult::insufficient(1, 2));

  // The epoch is promised on one replica, but the round was not won: the
  // next write claims the key again instead of writing under it.
  const RequestOutbox again = *owner.submit_active(page_map({{".", "x"}}));
  // All three replicas are asked though one was held alive, so with their promises this round can
  // be won.
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Prepare>(again[0].request));
  EXPECT_EQ(settle(owner, again).result, OwnerResult::saved());
  // Won: writes go out at once again.
  EXPECT_TRUE(std::holds_alternative<Accept>((*owner.submit_active(page_map({{".", "y"}})))[0].request));

  // A write that cuts a round short claims the key too.
  Owner other = make();
  (void)other.activate(std::nullopt, 3);
  // The activation's round is still open at this point: its requests were made but no answer came
  // in.
  EXPECT_TRUE(std::holds_alternative<Prepare>((*other.delete_key())[0].request));
}

// A write cut short after one replica took it, carried again by a new
// round that reads it back as the latest state: it is this owner's own, so
// the same state is written again above it, and so is the activation's
// next state, submitted while the cut one was still in flight. Another
// state in its place submitted once the cut one was over, or a newer write
// of another owner, still fences the round.
TEST_F(OwnerTest, ARoundThatReadsBackTheOwnersOwnCutWriteWritesAboveIt) {
  Owner owner = activated(page_map({{".", "v"}}));
  const PageMap cut = page_map({{".", "w"}, {"@active", ""}});
  // Only the first request is delivered and its answer is thrown away, so a replica has the write
  // while the owner has no confirmation of it.
  const RequestOutbox write = *owner.submit(cut);
  (void)answers({write[0]});
  ASSERT_EQ(held_by(replicas_[0]), cut);

  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  const RequestOutbox round = *owner.submit(cut);
  ASSERT_TRUE(std::holds_alternative<Prepare>(round[0].request));
  // The round finds a newer stamp on the first replica than the one the owner holds. It is this
  // owner's own and carries the state being submitted, so it is not taken for another owner's
  // write.
  EXPECT_EQ(settle(owner, round).result, OwnerResult::saved());
  for (const NodeId& replica : replicas_) EXPECT_EQ(held_by(replica), cut);
  EXPECT_EQ(owner.held()->pages, cut);

  const PageMap next = page_map({{".", "y"}, {"@active", ""}});
  (void)answers({(*owner.submit(next))[0]});
  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  ASSERT_TRUE(std::holds_alternative<Prepare>((*owner.submit(next))[0].request));
  const PageMap following = page_map({{".", "y2"}, {"@active", ""}});
  // true marks the next state as submitted while the cut write was in flight, which lets a
  // different state be written above it. false further down takes that away, and the same sequence
  // ends fenced.
  owner.begin_write(true);
  EXPECT_EQ(settle(owner, *owner.submit(following)).result, OwnerResult::saved());
  for (const NodeId& replica : replicas_) EXPECT_EQ(held_by(replica), following);

  (void)answers({(*owner.submit(next))[0]});
  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  owner.begin_write(false);
  EXPECT_EQ(settle(owner, *owner.submit(page_map({{".", "z"}, {"@active", ""}}))).result, OwnerResult::fenced());

  Owner other(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, DurableMode::none(), budget_, test_node(8),
              owner.highest_round());
  ASSERT_TRUE(settle(other, *other.activate(std::nullopt, 3)).result);
  (void)answers({(*other.submit(page_map({{".", "x"}, {"@active", ""}})))[0]});
  owner.set_replicas(replicas_, WriteLevel::kMajority, 3);
  // The newest stamp now belongs to node 8, so it does not help that this owner wrote the same
  // pages itself earlier.
  EXPECT_EQ(settle(owner, *owner.submit(cut)).result, OwnerResult::fenced());
}

TEST_F(OwnerTest, DurableActivationReadsTheStore) {
  const DurableMode durable = DurableMode::every_write();
  {
    SCOPED_TRACE("nothing anywhere: the key is created and not saved");
    Owner owner = make(WriteLevel::kMajority, durable);
    // The replicas have promised, but what gets written depends on the store, so settle stops at
    // the load and there is no result yet.
    const OwnerStep asked = settle(owner, *owner.activate(page_map({{".", "0"}}), 3));
    EXPECT_EQ(asked.store, StoreOperation::load());
    EXPECT_FALSE(asked.result);
    EXPECT_FALSE(owner.on_store_answer(LoadedState::nothing()).outbox.empty());
    // A second answer is dropped.
    EXPECT_TRUE(owner.on_store_answer(LoadedState::nothing()).outbox.empty());
  }
  Owner owner = make(WriteLevel::kMajority, durable);
  {
    SCOPED_TRACE("a stored state at the owner's epoch restarts the round above it");
    (void)settle(owner, *owner.activate(std::nullopt, 3));
    // The store gives stamps back without an address. Round 5 is above the owner's round 2, so a
    // write under the current epoch would rank below the stored state; the owner claims 5 + 1 = 6
    // before it writes.
    const Stamp stored = stamp_of(5, NodeId{std::nullopt, test_node(4).incarnation}, 2);
    const RequestOutbox restart =
        owner.on_store_answer(LoadedState::state(page_map({{".", "s"}}), stored)).outbox;
    ASSERT_TRUE(std::holds_alternative<Prepare>(restart[0].request));
    EXPECT_EQ(owner.epoch().round, 6u);
    const OwnerStep step = settle(owner, restart);
    EXPECT_EQ(step.result, OwnerResult::activated(page_map({{".", "s"}}), false));
    EXPECT_FALSE(step.store);  // the state came from the store
  }
  {
    SCOPED_TRACE("a stored stamp equal to the replicas' latest: the replicas win, nothing saved");
    Owner next(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, durable, budget_, test_node(8),
               owner.highest_round());
    (void)settle(next, *next.activate(std::nullopt, 3));
    // Differs from the replicas' stamp only in the missing address, so the two must compare as
    // equal without it. The store offers "x" and the replicas "s", and the result shows which side
    // was used.
    Stamp same = owner.held()->stamp;
    same.epoch.node.address.reset();
    const OwnerStep step =
        settle(next, next.on_store_answer(LoadedState::state(page_map({{".", "x"}}), same)).outbox);
    EXPECT_EQ(step.result, OwnerResult::activated(page_map({{".", "s"}}), false));
    EXPECT_FALSE(step.store);
  }
  {
    SCOPED_TRACE("an older stored state: the replicas' state is saved");
    // The start round 50 is above every round used so far in this test.
    Owner next(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, durable, budget_, test_node(7), 50);
    (void)settle(next, *next.activate(std::nullopt, 3));
    const OwnerStep step =
        settle(next, next.on_store_answer(LoadedState::deleted(stamp_of(1, test_node(4), 1))).outbox);
    EXPECT_EQ(step.result, OwnerResult::activated(page_map({{".", "s"}}), false));
    // The saved stamp is that of the activation's own write, not the older one the state was read
    // under.
    EXPECT_EQ(step.store, StoreOperation::save_state(page_map({{".", "s"}}), next.held()->stamp));
  }
  {
    // The store saw later writes of the replicas' epoch than the replicas
    // that answered: it read back without the writer's address.
    SCOPED_TRACE("a stored state later in the replicas' epoch: the store wins");
    const Owner writer = activated(page_map({{".", "v"}}), WriteLevel::kMajority, durable);
    Owner next(kAccountActor, kAlice, replicas_, WriteLevel::kMajority, durable, budget_, test_node(6),
               writer.highest_round());
    (void)settle(next, *next.activate(std::nullopt, 3));
    Stamp later = writer.held()->stamp;
    later.epoch.node.address.reset();
    // Same epoch, four versions further on, so the version alone decides which side is later.
    later.version += 4;
    const OwnerStep step =
        settle(next, next.on_store_answer(LoadedState::state(page_map({{".", "later"}}), later)).outbox);
    EXPECT_EQ(step.result, OwnerResult::activated(page_map({{".", "later"}}), false));
    EXPECT_FALSE(step.store);
  }
}

TEST_F(OwnerTest, DurableWritesAskTheStoreToSave) {
  Owner owner =
      activated(page_map({{".", "v"}}), WriteLevel::kMajority, DurableMode::after(Duration{2, 0}));
  // The result and the save come out of the same write. The owner reports it as saved once the
  // replicas confirm and leaves the store operation to the caller.
  const OwnerStep write = settle(owner, *owner.submit_active(page_map({{".", "w"}})));
  EXPECT_EQ(write.result, OwnerResult::saved());
  // The store gets the pages without "@active", which stays on the replicas.
  EXPECT_EQ(write.store, StoreOperation::save_state(page_map({{".", "w"}}), owner.held()->stamp));

  const OwnerStep deletion = settle(owner, *owner.delete_key());
  EXPECT_EQ(deletion.result, OwnerResult::saved());
  // A deletion reaches the store as a stamp alone; the tombstone page is held by the owner and the
  // replicas.
  EXPECT_EQ(deletion.store, StoreOperation::save_deletion(owner.held()->stamp));
  EXPECT_EQ(owner.held()->pages, tombstone_page());

  // activated uses DurableMode::none() by default, and in that mode a write must not ask for a
  // store operation.
  Owner plain = activated(page_map({{".", "v"}}));
  EXPECT_FALSE(settle(plain, *plain.submit(page_map({{".", "w"}}))).store);
}

TEST_F(OwnerTest, PageNamesMustLeaveRoomForData) {
  // The stores keep their smaller budget, which does not matter here because no request is
  // delivered.
  budget_ = kDefaultBudget;
  Owner owner = make();
  // Besides its name a page takes 16 bytes of the budget. A name of budget - 17 leaves 1 byte for
  // data and passes. One of budget - 16, which is 4128768 - 16 = 4128752 bytes, leaves 0 and is
  // refused, although the page itself is empty.
  EXPECT_TRUE(owner.activate(PageMap{{std::string(kDefaultBudget - 17, 'n'), {}}}, 3).ok());
  const PageMap too_long = {{std::string(kDefaultBudget - 16, 'n'), {}}};
  const auto refused = owner.activate(too_long, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "m:Account/alice: the field " + std::string(kDefaultBudget - 16, 'n') +
                " has a name of 4128752 bytes, which leaves no room for its data in the 4128768 bytes a "
                "message has for the state; raise `Limits.message` on every node and client");
  // The first activation is still open here. The names are checked before a new epoch is claimed,
  // so a refused write leaves the epoch as it was.
  const Epoch before = owner.epoch();
  EXPECT_FALSE(owner.submit(too_long).ok());
  EXPECT_EQ(owner.epoch(), before);
}

}  // namespace
}  // namespace quorl
