/*
 * Drives the replica store one message at a time and checks both the answer to each message and
 * the state left behind. Most tests share a fixture with one replica, one key and a part budget of
 * 100, and send Prepare, Accept, Bury and FetchPages through small helpers; the lease and
 * key-order tests build their own replicas. A replica keeps a promised epoch, an accepted stamp
 * with its pages, and a write staged part by part, so the calls in a test build on each other and
 * their order matters. An empty answer means a part was staged or ignored, and the tests tell the
 * two apart by what the replica holds afterwards.
 */
#include <algorithm>
#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/replication/parts.h"
#include "core/replication/replica.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::node_id;
using testing::page_map;
using testing::stamp_of;
using testing::test_node;

constexpr std::string_view kCounterActor = "m:Counter";
constexpr std::string_view kCounterKey = "k";

class ReplicaTest : public ::testing::Test {
 protected:
  // The false passed to handle is the receiving flag, which answers echo;
  // AnswersCarryTheReceivingFlag covers the true case.
  std::optional<ReplicaAnswer> prepare(const Epoch& epoch) {
    return replica_.handle(Prepare{std::string(kCounterActor), std::string(kCounterKey), epoch}, false);
  }

  // Without a base the pages are the whole new state; with one they are a change to the state
  // accepted under that stamp, and the names in dropped are taken out of it. Nothing is committed
  // before the part marked final.
  std::optional<ReplicaAnswer> accept(const Stamp& stamp, std::optional<Stamp> base, uint32_t part,
                                      bool final, PageMap pages, std::vector<std::string> dropped = {}) {
    return replica_.handle(Accept{std::string(kCounterActor), std::string(kCounterKey), stamp, std::move(base), part,
                                  final, std::move(pages), std::move(dropped)},
                           false);
  }

  // A whole write in one part.
  std::optional<ReplicaAnswer> write(const Stamp& stamp, PageMap pages) {
    return accept(stamp, std::nullopt, 0, true, std::move(pages));
  }

  std::optional<ReplicaAnswer> bury(const Stamp& stamp) {
    return replica_.handle(Bury{std::string(kCounterActor), std::string(kCounterKey), stamp, owner_}, false);
  }

  std::optional<ReplicaAnswer> fetch(const Epoch& epoch, std::vector<std::string> names, uint32_t part) {
    return replica_.handle(
        FetchPages{std::string(kCounterActor), std::string(kCounterKey), epoch, std::move(names), part}, false);
  }

  // Returns from the first entry, as one key has at most one. An absent key and a key without
  // pages both give an empty map, so tests that need the difference ask accepted() or list().
  PageMap held() const {
    for (const KeyEntry& entry : replica_.pages_of(kCounterActor, kCounterKey)) return entry.pages;
    return {};
  }

  // Must stay declared above replica_: members are initialized in declaration order, and replica_
  // is built from this id.
  const NodeId self_ = test_node(9);
  const NodeId owner_ = test_node(1);
  // The 100 is the part budget: it limits the pages a promise carries and the size of each fetched
  // part. The page sizes in the tests are chosen around it.
  Replica replica_{self_, 100};
};

// A replica respects every promise and write it confirms for its lease
// term, and reports to each owner of another node what is left of the
// other nodes' leases: the holder's, and those of the owners before it.
TEST(ReplicaLeases, APromiseListsTheLeasesOfOtherNodesThatStillRun) {
  const std::string actor(kCounterActor);
  const std::string key(kCounterKey);
  const NodeId a = test_node(1);
  const NodeId b = test_node(2);
  const NodeId c = test_node(3);
  Replica replica(test_node(9), 100);
  // With this term, a promise or write confirmed at time t gives its node a lease until t + 1000.
  replica.set_lease_term(1000);
  // Sends a Prepare at a given time and returns the leases its Promise lists. It uses EXPECT
  // because the ASSERT macros return without a value, which a lambda with a result can't do; the
  // second check keeps std::get from throwing on another answer.
  const auto promise = [&](uint64_t round, const NodeId& node, uint64_t now) {
    const auto answer = replica.handle(Prepare{actor, key, {round, node}}, false, now);
    EXPECT_TRUE(answer && std::holds_alternative<Promise>(*answer));
    return answer && std::holds_alternative<Promise>(*answer) ? std::get<Promise>(*answer).leases
                                                               : std::vector<LeaseWait>{};
  };
  // Writes a state that still holds "@active", so the activation goes on and the write renews the
  // node's lease. A failing ASSERT here leaves the lambda, not the test.
  const auto write = [&](uint64_t round, const NodeId& node, uint64_t now) {
    const PageMap active = page_map({{".", "x"}, {"@active", ""}});
    const Accept accept{actor, key, {{round, node}, 1}, std::nullopt, 0, true, active, {}};
    ASSERT_TRUE(replica.handle(accept, false, now));
  };

  EXPECT_TRUE(promise(1, a, 100).empty());
  // Moves the end of a's lease from 1100 to 1300.
  write(1, a, 300);
  EXPECT_TRUE(promise(2, a, 400).empty()) << "an owner's own lease is its own";  // a's runs to 1400
  EXPECT_EQ(promise(3, b, 500), (std::vector<LeaseWait>{{a, 900}}));             // b's runs to 1500
  // Two other leases still run, the latest holder's first: b has 1500 - 1200 = 300 left and a has
  // 1400 - 1200 = 200. The promise itself gives c a lease to 2200.
  EXPECT_EQ(promise(4, c, 1200), (std::vector<LeaseWait>{{b, 300}, {a, 200}}));
  // c has 2200 - 1400 = 800 left and b 1500 - 1400 = 100. The asking node a is left out of its own
  // list and now holds a lease to 2400.
  EXPECT_EQ(promise(5, a, 1400), (std::vector<LeaseWait>{{c, 800}, {b, 100}}));
  // At 2500 the leases of c (2200) and a (2400) are both past.
  EXPECT_TRUE(promise(6, b, 2500).empty()) << "every lease ran out";

  // The last write of an activation, without "@active", ends its lease.
  write(6, b, 2600);
  // The write at 2600 moved b's lease from 3500 to 3600, so 900 is left; without that renewal it
  // would be 800.
  EXPECT_EQ(promise(7, c, 2700), (std::vector<LeaseWait>{{b, 900}}));
  const PageMap ended = page_map({{".", "y"}});
  ASSERT_TRUE(replica.handle(Accept{actor, key, {{7, c}, 2}, std::nullopt, 0, true, ended, {}}, false, 2800));
  // Only b's 3600 - 2900 = 700 remains. Had the write without "@active" not ended c's lease, c
  // would still be listed.
  EXPECT_EQ(promise(8, a, 2900), (std::vector<LeaseWait>{{b, 700}})) << "c's activation ended";

  // A replica that keeps no leases reports none.
  Replica plain(test_node(9), 100);
  // No lease term is set on this replica. With the term used above, a's promise at 100 would still
  // be running at 150.
  ASSERT_TRUE(plain.handle(Prepare{actor, key, {1, a}}, false, 100));
  const auto answer = plain.handle(Prepare{actor, key, {2, b}}, false, 150);
  ASSERT_TRUE(answer && std::holds_alternative<Promise>(*answer));
  EXPECT_TRUE(std::get<Promise>(*answer).leases.empty());
}

TEST_F(ReplicaTest, PromisesOnlyAHigherEpoch) {
  const Epoch two = {2, owner_};
  ASSERT_TRUE(std::holds_alternative<Promise>(*prepare(two)));
  // A Prepare needs an epoch strictly above the promised one, so repeating it is refused. The
  // rejection carries the epoch that stands in the way.
  EXPECT_EQ(prepare(two), ReplicaAnswer(Rejected{std::string(kCounterActor), std::string(kCounterKey), self_, two}));

  // Equal round and incarnation under another address is the same epoch.
  const Epoch same_elsewhere = {2, node_id("elsewhere:1", 1)};
  EXPECT_TRUE(std::holds_alternative<Rejected>(*prepare(same_elsewhere)));
  EXPECT_TRUE(std::holds_alternative<Accepted>(*write({same_elsewhere, 1}, page_map({{".", "x"}}))));

  // The round decides before the incarnation.
  const Epoch three_low = {3, node_id("a:1", 0)};
  EXPECT_TRUE(std::holds_alternative<Promise>(*prepare(three_low)));
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), three_low);

  // Round 2 was good enough for a write until round 3 was promised. An Accept needs an epoch at
  // least equal to the promise, a Prepare a higher one.
  EXPECT_EQ(write({two, 2}, page_map({{".", "late"}})),
            ReplicaAnswer(Rejected{std::string(kCounterActor), std::string(kCounterKey), self_, three_low}));
}

TEST_F(ReplicaTest, PromiseOfAnEmptyReplicaLeavesOnlyThePromise) {
  const Epoch one = {1, owner_};
  EXPECT_EQ(prepare(one),
            ReplicaAnswer(Promise{
                std::string(kCounterActor), std::string(kCounterKey), one, self_, std::nullopt, {}, {}, false}));
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), one);
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), std::nullopt);
  // A bare promise is enough for the key to be listed; the false says that it holds no tombstone.
  EXPECT_EQ(replica_.list(), (std::vector<KeyListing>{{std::string(kCounterActor), std::string(kCounterKey), false}}));
}

TEST_F(ReplicaTest, StateTravelsInThePromiseUpToTheBudget) {
  // 1 + 67 + 16 = 84, plus "@active" 7 + 0 + 16 = 23: 107 bytes, over 100.
  const PageMap over = page_map({{".", std::string(67, 'v')}, {"@active", ""}});
  ASSERT_TRUE(write({{1, owner_}, 1}, over));
  const auto promise = std::get<Promise>(*prepare({2, owner_}));
  EXPECT_EQ(promise.accepted, (Stamp{{1, owner_}, 1}));
  // The sizes come even when the pages don't fit, so the owner still learns the names and lengths
  // of what it can fetch.
  EXPECT_EQ(promise.sizes, (std::vector<PageSize>{{".", 67}, {"@active", 0}}));
  EXPECT_TRUE(promise.pages.empty());

  // Costs 1 + 60 + 16 = 77 for "." and 23 for "@active", exactly 100: a state that just meets the
  // budget still travels.
  const PageMap exact = page_map({{".", std::string(60, 'v')}, {"@active", ""}});
  ASSERT_EQ(pages_cost(exact), 100u);
  ASSERT_TRUE(write({{2, owner_}, 1}, exact));
  EXPECT_EQ(std::get<Promise>(*prepare({3, owner_})).pages, exact);
}

TEST_F(ReplicaTest, FullWriteReplacesTheState) {
  ASSERT_TRUE(write(stamp_of(1, owner_, 1), page_map({{"a", "1"}, {"b", "2"}})));
  EXPECT_EQ(write(stamp_of(1, owner_, 2), page_map({{"c", "3"}})),
            ReplicaAnswer(
                Accepted{std::string(kCounterActor), std::string(kCounterKey), stamp_of(1, owner_, 2), self_, false}));
  // "a" and "b" are gone, as a write without a base replaces the pages instead of merging into
  // them.
  EXPECT_EQ(held(), page_map({{"c", "3"}}));
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), stamp_of(1, owner_, 2));
}

TEST_F(ReplicaTest, PartialWriteNeedsItsBase) {
  const Stamp base = stamp_of(1, owner_, 1);
  // No state yet: the promise is still raised.
  EXPECT_EQ(
      accept(stamp_of(1, owner_, 2), base, 0, true, {}),
      ReplicaAnswer(NeedFull{std::string(kCounterActor), std::string(kCounterKey), stamp_of(1, owner_, 2), self_}));
  // The epoch is recorded before the base is compared, so even a refused partial write shuts out
  // lower epochs.
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), (Epoch{1, owner_}));

  // Version 1 is taken although version 2 came before it: NeedFull left no accepted stamp that
  // would make this write old.
  ASSERT_TRUE(write(base, page_map({{"a", "1"}, {"b", "2"}, {"c", "3"}})));
  // A base that differs only in version.
  EXPECT_TRUE(std::holds_alternative<NeedFull>(
      *accept(stamp_of(1, owner_, 3), stamp_of(1, owner_, 2), 0, true, page_map({{"a", "x"}}))));
  EXPECT_EQ(held(), page_map({{"a", "1"}, {"b", "2"}, {"c", "3"}}));

  // Writes "b" and "d", drops "b" and "c": removal comes after insertion.
  EXPECT_TRUE(std::holds_alternative<Accepted>(
      *accept(stamp_of(1, owner_, 2), base, 0, true, page_map({{"b", "new"}, {"d", "4"}}), {"b", "c"})));
  // "b" was in both lists of the same message. Had the removal come first, "b" would remain with
  // its new value.
  EXPECT_EQ(held(), page_map({{"a", "1"}, {"d", "4"}}));
}

TEST_F(ReplicaTest, NeedFullDiscardsTheStagedWrite) {
  const Stamp base = stamp_of(1, owner_, 1);
  ASSERT_TRUE(write(base, page_map({{"a", "1"}})));
  // No answer here means the part was staged: the write is not complete until its final part.
  EXPECT_EQ(accept(stamp_of(1, owner_, 2), std::nullopt, 0, false, page_map({{"a", "x"}})),
            std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NeedFull>(
      *accept(stamp_of(1, owner_, 3), stamp_of(1, owner_, 9), 0, false, {})));
  EXPECT_EQ(accept(stamp_of(1, owner_, 2), std::nullopt, 1, true, page_map({{"a", "y"}})), std::nullopt);
  // Had the staged part survived the NeedFull, the last part would have completed version 2 and
  // "a" would read "xy".
  EXPECT_EQ(held(), page_map({{"a", "1"}}));
}

TEST_F(ReplicaTest, PartsMustFollowEachOther) {
  const Stamp stamp = stamp_of(1, owner_, 1);
  EXPECT_EQ(accept(stamp, std::nullopt, 0, false, page_map({{"a", "12"}})), std::nullopt);
  EXPECT_EQ(accept(stamp, std::nullopt, 1, false, page_map({{"a", "34"}, {"b", ""}})), std::nullopt);
  EXPECT_TRUE(
      std::holds_alternative<Accepted>(*accept(stamp, std::nullopt, 2, true, page_map({{"c", "5"}}))));
  // Pieces of one page are joined in part order, "12" and "34" to "1234", and an empty piece still
  // creates its page.
  EXPECT_EQ(held(), page_map({{"a", "1234"}, {"b", ""}, {"c", "5"}}));

  // A gap discards what was staged, so the rest of the write is ignored.
  const Stamp next = stamp_of(1, owner_, 2);
  EXPECT_EQ(accept(next, std::nullopt, 0, false, page_map({{"a", "x"}})), std::nullopt);
  // Part 1 was due. The gap clears the staging, so when part 1 does come on the next call there is
  // no part 0 for it to follow.
  EXPECT_EQ(accept(next, std::nullopt, 2, false, {}), std::nullopt);
  EXPECT_EQ(accept(next, std::nullopt, 1, false, {}), std::nullopt);
  EXPECT_EQ(accept(next, std::nullopt, 2, true, {}), std::nullopt);
  // A part of another stamp, too.
  EXPECT_EQ(accept(next, std::nullopt, 0, false, {}), std::nullopt);
  // This part has the number that was due but another stamp. It is not applied itself, and it also
  // ends the staging of version 2, whose own part 1 is then ignored.
  EXPECT_EQ(accept(stamp_of(1, owner_, 3), std::nullopt, 1, true, {}), std::nullopt);
  EXPECT_EQ(accept(next, std::nullopt, 1, true, {}), std::nullopt);
  // None of the broken sendings reached the accepted state.
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), stamp);
}

TEST_F(ReplicaTest, PartsOfThePartialAndTheFullSendingOfAWriteDoNotMix) {
  const Stamp base = stamp_of(1, owner_, 1);
  ASSERT_TRUE(write(base, page_map({{"a", "1"}, {"c", "kept"}})));
  const Stamp stamp = stamp_of(1, owner_, 2);
  // The first part of the full sending, then a late last part of the
  // partial one: the two are cut differently.
  EXPECT_EQ(accept(stamp, std::nullopt, 0, false, page_map({{"a", "2"}})), std::nullopt);
  // The stamp matches and part 1 is the one due; only the base tells the two sendings apart.
  // Completing the whole write with this part would give "a" and "b" but lose "c", which the
  // partial sending leaves out because it did not change.
  EXPECT_EQ(accept(stamp, base, 1, true, page_map({{"b", "new"}})), std::nullopt);
  // The right last part comes too late, since the mismatch already discarded part 0. The write has
  // to be sent again from its start.
  EXPECT_EQ(accept(stamp, std::nullopt, 1, true, page_map({{"b", "new"}, {"c", "kept"}})), std::nullopt);
  EXPECT_EQ(held(), page_map({{"a", "1"}, {"c", "kept"}}));
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), base);
}

TEST_F(ReplicaTest, IgnoredPartStillRaisesThePromise) {
  // Part 3 has nothing staged to follow, so it is dropped without an answer, yet its epoch counts.
  EXPECT_EQ(accept(stamp_of(4, owner_, 1), std::nullopt, 3, true, {}), std::nullopt);
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), (Epoch{4, owner_}));
}

TEST_F(ReplicaTest, LateCopyOfAnOlderWriteIsIgnored) {
  ASSERT_TRUE(write(stamp_of(1, owner_, 2), page_map({{".", "v2"}})));
  ASSERT_TRUE(write(stamp_of(1, owner_, 3), page_map({{".", "v3"}})));
  // The epoch equals the promise, so this is not a rejection: the version is below the accepted
  // one, and the replica stays silent instead of going back to "v2".
  EXPECT_EQ(write(stamp_of(1, owner_, 2), page_map({{".", "v2"}})), std::nullopt);
  EXPECT_EQ(held(), page_map({{".", "v3"}}));
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), stamp_of(1, owner_, 3));
  // The same write again is applied again.
  EXPECT_TRUE(std::holds_alternative<Accepted>(*write(stamp_of(1, owner_, 3), page_map({{".", "v3"}}))));
}

TEST_F(ReplicaTest, TombstoneIsRecordedOnceAndDroppedByItsStamp) {
  const Stamp tombstone = stamp_of(1, owner_, 2);
  ASSERT_TRUE(write(stamp_of(1, owner_, 1), page_map({{".", "v"}, {"@active", ""}})));
  EXPECT_TRUE(replica_.is_active(kCounterActor, kCounterKey));
  EXPECT_EQ(replica_.tombstone_stamp(kCounterActor, kCounterKey), std::nullopt);
  // A deletion is an ordinary whole write whose content is the tombstone page, so it passes the
  // same epoch and version checks.
  ASSERT_TRUE(write(tombstone, tombstone_page()));
  // Taking the list also empties it, so each recorded tombstone is handed out once.
  EXPECT_EQ(replica_.take_buried(),
            (std::vector<BuriedKey>{{std::string(kCounterActor), std::string(kCounterKey), tombstone}}));
  EXPECT_TRUE(replica_.take_buried().empty());
  EXPECT_EQ(replica_.tombstone_stamp(kCounterActor, kCounterKey), tombstone);
  EXPECT_FALSE(replica_.is_active(kCounterActor, kCounterKey));
  EXPECT_EQ(replica_.list(), (std::vector<KeyListing>{{std::string(kCounterActor), std::string(kCounterKey), true}}));

  // The stamp names the earlier write, not the tombstone, so the key stays. The matching stamp
  // below removes the whole entry, its promise included.
  replica_.drop_buried(kCounterActor, kCounterKey, stamp_of(1, owner_, 1));
  EXPECT_EQ(replica_.list().size(), 1u);
  replica_.drop_buried(kCounterActor, kCounterKey, tombstone);
  EXPECT_TRUE(replica_.list().empty());
}

// Passes over the store read whether a key is active from its entry, not
// from its pages: every way the pages change keeps the two together.
TEST_F(ReplicaTest, WhetherAKeyIsActiveFollowsEveryChangeOfItsPages) {
  // One change to the key and whether it must be active afterwards.
  struct Step {
    const char* name;
    std::function<void()> change;
    bool active;
  };
  // The steps run in order on one replica, and each partial write names the stamp of the step
  // before as its base. Reordering or removing a step would make later ones end in NeedFull or be
  // ignored.
  const std::vector<Step> steps = {
      {"a whole write with the page", [&] { write(stamp_of(1, owner_, 1), page_map({{".", "v"}, {"@active", ""}})); }, true},
      {"a partial write dropping it",
       [&] { accept(stamp_of(1, owner_, 2), stamp_of(1, owner_, 1), 0, true, {}, {"@active"}); }, false},
      {"a partial write adding it",
       [&] { accept(stamp_of(1, owner_, 3), stamp_of(1, owner_, 2), 0, true, page_map({{"@active", ""}})); }, true},
      {"a write cut in parts, before its last",
       [&] { accept(stamp_of(1, owner_, 4), std::nullopt, 0, false, page_map({{".", "w"}})); }, true},
      {"its last part, without the page",
       [&] { accept(stamp_of(1, owner_, 4), std::nullopt, 1, true, page_map({{"x", "y"}})); }, false},
      {"a handed state with the page",
       [&] {
         replica_.install_entry(kCounterActor, KeyEntry{std::string(kCounterKey), stamp_of(2, owner_, 1), std::nullopt,
                                                 page_map({{"@active", ""}}), 0, true});
       },
       true},
      {"an older handed state without it",
       [&] {
         // Version 9 of round 1 is older than version 1 of round 2, because the epoch is compared
         // before the version. The handed state is therefore not installed and the key stays
         // active.
         replica_.install_entry(kCounterActor, KeyEntry{std::string(kCounterKey), stamp_of(1, owner_, 9), std::nullopt,
                                                 page_map({{".", "old"}}), 0, true});
       },
       true},
      {"a tombstone", [&] { bury(stamp_of(3, owner_, 1)); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(replica_.is_active(kCounterActor, kCounterKey), step.active);
    // Compares the flag kept in the entry with the pages themselves, which is_active alone would
    // not show.
    replica_.visit_keys(kCounterActor, [&](const std::string&, const ReplicaEntry& entry) {
      EXPECT_EQ(entry.active, has_page(entry.pages, kActivePage));
    });
  }
}

TEST_F(ReplicaTest, DropBuriedKeepsAKeyWrittenAgain) {
  const Stamp tombstone = stamp_of(1, owner_, 1);
  ASSERT_TRUE(write(tombstone, tombstone_page()));
  ASSERT_TRUE(write(stamp_of(2, owner_, 1), page_map({{".", "again"}})));
  // The accepted stamp is now that of round 2, so dropping by the old tombstone's stamp must not
  // take the new state with it.
  replica_.drop_buried(kCounterActor, kCounterKey, tombstone);
  EXPECT_EQ(held(), page_map({{".", "again"}}));
}

TEST_F(ReplicaTest, BuryReplacesOnlyAnOlderAcceptedState) {
  const Stamp tombstone = stamp_of(3, owner_, 1);
  // An absent key, and a key that holds only a promise, get no tombstone.
  EXPECT_EQ(bury(tombstone),
            ReplicaAnswer(Buried{std::string(kCounterActor), std::string(kCounterKey), tombstone, self_, false}));
  // The replica answers Buried without creating an entry: it holds no older state that could bring
  // the key back.
  EXPECT_TRUE(replica_.list().empty());
  ASSERT_TRUE(prepare({1, owner_}));
  EXPECT_TRUE(std::holds_alternative<Buried>(*bury(tombstone)));
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), std::nullopt);

  // A newer state is kept.
  ASSERT_TRUE(write(stamp_of(5, owner_, 1), page_map({{".", "newer"}})));
  EXPECT_TRUE(std::holds_alternative<Buried>(*bury(tombstone)));
  EXPECT_EQ(held(), page_map({{".", "newer"}}));
  // Nothing was replaced, so there is no tombstone to report as newly buried either.
  EXPECT_TRUE(replica_.take_buried().empty());
}

TEST_F(ReplicaTest, BuryKeepsAHigherPromiseAndDiscardsTheStagedWrite) {
  ASSERT_TRUE(write(stamp_of(1, owner_, 1), page_map({{".", "v"}})));
  // Staging its first part already raises the promise to round 7, while the accepted state stays
  // at round 1.
  const Stamp staged = stamp_of(7, owner_, 1);
  ASSERT_EQ(accept(staged, std::nullopt, 0, false, page_map({{".", "w"}})), std::nullopt);
  // Round 2 lies below the promised round 7, where an Accept would be rejected. Bury is measured
  // against the accepted stamp, 1 here, and so goes through.
  const Stamp tombstone = stamp_of(2, test_node(2), 1);
  EXPECT_TRUE(std::holds_alternative<Buried>(*bury(tombstone)));
  EXPECT_EQ(held(), tombstone_page());
  EXPECT_EQ(replica_.accepted(kCounterActor, kCounterKey), tombstone);
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), staged.epoch);
  EXPECT_EQ(replica_.take_buried().size(), 1u);
  // The final part of round 7 still meets the promise, but its part 0 was thrown away by the
  // burial. Otherwise the old write would replace the tombstone.
  EXPECT_EQ(accept(staged, std::nullopt, 1, true, {}), std::nullopt);
  EXPECT_EQ(held(), tombstone_page());

  // A promise below the tombstone's epoch is raised to it.
  Replica fresh{self_, 100};
  ASSERT_TRUE(fresh.handle(Accept{std::string(kCounterActor),
                                  std::string(kCounterKey),
                                  stamp_of(1, owner_, 1),
                                  std::nullopt,
                                  0,
                                  true,
                                  page_map({{".", "v"}}),
                                  {}},
                           false));
  ASSERT_TRUE(fresh.handle(Bury{std::string(kCounterActor), std::string(kCounterKey), tombstone, owner_}, false));
  EXPECT_EQ(fresh.promised(kCounterActor, kCounterKey), tombstone.epoch);
}

TEST_F(ReplicaTest, FetchAnswersPartByPart) {
  const Stamp stamp = stamp_of(1, owner_, 1);
  // Page "a" alone is larger than the budget of 100, so it has to be cut and the answer takes more
  // than one part.
  const PageMap pages = page_map({{"a", std::string(150, 'a')}, {"b", "bee"}, {"c", "sea"}});
  ASSERT_TRUE(write(stamp, pages));
  const Epoch epoch = {2, owner_};
  // The names are neither sorted nor all held; a name without a page is left out of the answer and
  // is not an error.
  const std::vector<std::string> names = {"c", "missing", "a"};

  PageMap fetched;
  // Asks for parts until one is marked final. The bound at the end of the body stops the test if
  // that mark never comes.
  for (uint32_t part = 0;; ++part) {
    const auto answer = std::get<Pages>(*fetch(epoch, names, part));
    EXPECT_EQ(answer.epoch, epoch);
    EXPECT_EQ(answer.accepted, stamp);
    EXPECT_EQ(answer.part, part);
    merge_part(fetched, answer.pages);
    if (answer.final) break;
    ASSERT_LT(part, 5u);
  }
  EXPECT_EQ(fetched, page_map({{"a", std::string(150, 'a')}, {"c", "sea"}}));
  // Fetching neither checks nor raises the promise.
  EXPECT_EQ(replica_.promised(kCounterActor, kCounterKey), stamp.epoch);

  // A part number past the end gets an empty final answer, so a caller counting upwards still
  // stops.
  const auto beyond = std::get<Pages>(*fetch(epoch, names, 40));
  EXPECT_TRUE(beyond.final);
  EXPECT_TRUE(beyond.pages.empty());
  const auto none = std::get<Pages>(*fetch(epoch, {"x", "y"}, 0));
  EXPECT_TRUE(none.final);
  EXPECT_TRUE(none.pages.empty());
}

TEST_F(ReplicaTest, AnswersCarryTheReceivingFlag) {
  const auto promise =
      replica_.handle(Prepare{std::string(kCounterActor), std::string(kCounterKey), {1, owner_}}, true);
  EXPECT_TRUE(std::get<Promise>(*promise).receiving);
  const auto accepted = replica_.handle(
      Accept{
          std::string(kCounterActor), std::string(kCounterKey), stamp_of(1, owner_, 1), std::nullopt, 0, true, {}, {}},
      true);
  EXPECT_TRUE(std::get<Accepted>(*accepted).receiving);
  const auto buried = replica_.handle(
      Bury{std::string(kCounterActor), std::string(kCounterKey), stamp_of(1, owner_, 1), owner_}, true);
  EXPECT_TRUE(std::get<Buried>(*buried).receiving);
}

TEST(ReplicaKeys, ListsKeysByActorInNameOrder) {
  Replica replica{test_node(9), 1000};
  for (const auto& [actor, key] : std::vector<std::pair<std::string, std::string>>{
           {"b", "2"}, {"a", "z"}, {"a", "\xc3\xa9"}, {"a", "b"}, {"ab", "x"}}) {
    ASSERT_TRUE(replica.handle(Prepare{actor, key, {1, test_node(1)}}, false));
  }
  // Names are ordered by unsigned bytes: 0xc3 comes after "z" (0x7a). Actor "ab" has its own keys,
  // although its name starts with "a".
  EXPECT_EQ(replica.keys_of("a"), (std::vector<std::string>{"b", "z", "\xc3\xa9"}));
  EXPECT_EQ(replica.keys_of("c"), std::vector<std::string>{});
  EXPECT_EQ(replica.list().size(), 5u);
  EXPECT_TRUE(replica.remove("a", "z"));
  // The result tells whether the key was there, so removing it twice gives false.
  EXPECT_FALSE(replica.remove("a", "z"));
  EXPECT_EQ(replica.keys_of("a"), (std::vector<std::string>{"b", "\xc3\xa9"}));
}

// A pass reads the keys from an order kept beside the store, which a
// stream's walk reads too while it holds: both must see exactly the
// store's keys as keys come and go, in key order or not.
TEST(ReplicaKeys, PassesAndWalksSeeEveryAddedAndRemovedKey) {
  constexpr std::string_view kTable = "m:Table";
  Replica replica{test_node(9), 1000};
  // A promise alone creates the entry, so no pages are needed to fill the store.
  const auto add = [](Replica& store, std::string_view actor, const std::string& key) {
    ASSERT_TRUE(store.handle(Prepare{std::string(actor), key, {1, test_node(1)}}, false));
  };
  const auto passed = [&](const Replica& store) {
    std::vector<std::string> keys;
    store.visit_keys(kTable, [&](const std::string& key, const ReplicaEntry&) { keys.push_back(key); });
    return keys;
  };
  // Takes keys_of as the reference and compares a full pass and walks from several starting points
  // with it. The starts cover the beginning, keys that may be held or already removed, a name
  // between two keys, and "k2", which lies after all of them.
  const auto check = [&](const Replica& store) {
    const std::vector<std::string> held = store.keys_of(kTable);
    EXPECT_EQ(passed(store), held);
    for (const std::string first : {"", "k050", "k100", "k1205", "k199", "k2"}) {
      SCOPED_TRACE(first);
      std::vector<std::string> walked;
      EXPECT_FALSE(store.visit_keys_from(kTable, first, [&](const std::string& key, const ReplicaEntry&) {
        walked.push_back(key);
        return true;
      }));
      EXPECT_EQ(walked, std::vector<std::string>(std::lower_bound(held.begin(), held.end(), first), held.end()));
      size_t visited = 0;
      // The callback asks to stop at its second key. The walk returns true when it was stopped,
      // which takes at least two keys; with fewer it runs out and returns false.
      EXPECT_EQ(store.visit_keys_from(kTable, first, [&](const std::string&, const ReplicaEntry&) {
        return ++visited < 2;
      }), walked.size() >= 2);
    }
  };
  // Keys added after every held one, as a joining node installs them.
  add(replica, "m:Other", "k050");
  // Padding to three digits makes byte order match number order, so each key goes in after the
  // last one of its actor.
  for (int i = 0; i < 200; ++i) add(replica, kTable, fmt::format("k{:03}", i));
  check(replica);
  // This actor's name begins with "m:Table", so a pass that matched by prefix or ran past its
  // actor would pick up its key.
  add(replica, "m:Tablet", "a");
  check(replica);
  // One far from the start; then in key order, as a handover drops the
  // keys its targets took; then some out of order, far from the ones
  // before.
  ASSERT_TRUE(replica.remove(kTable, "k100"));
  check(replica);
  // Removes k000 to k099 from the front, checking after the 1st, 26th, 51st and 76th removal.
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(replica.remove(kTable, fmt::format("k{:03}", i)));
    if (i % 25 == 0) check(replica);
  }
  for (const char* key : {"k150", "k120", "k199", "k101"}) {
    ASSERT_TRUE(replica.remove(kTable, key));
    check(replica);
  }
  Replica::InOrder stored(replica);
  // remove_found acts on the entry located by this find, so the find has to succeed first.
  ASSERT_NE(stored.find(kTable, "k102"), nullptr);
  EXPECT_TRUE(stored.remove_found(replica));
  check(replica);
  // A store moved keeps its entries where they were, and its order.
  Replica moved = std::move(replica);
  ASSERT_TRUE(moved.remove(kTable, "k130"));
  check(moved);
  // 200 keys were added; k100, the hundred from k000 to k099, the four out of order, k102 and k130
  // are gone: 200 - 107 = 93.
  EXPECT_EQ(moved.keys_of(kTable).size(), 93u);
  // Sorts between k119 and k121, so this key goes into the middle of the order and not at its end.
  add(moved, kTable, "k1205");
  check(moved);
  for (const std::string& key : moved.keys_of(kTable)) ASSERT_TRUE(moved.remove(kTable, key));
  // With no key left, passes and walks must come back empty, and neither kind of walk may report a
  // stop.
  check(moved);
  // Emptying one actor leaves its neighbour's key in place, through the move as well.
  EXPECT_EQ(moved.keys_of("m:Other"), std::vector<std::string>{"k050"});
}

}  // namespace
}  // namespace quorl
