#include "node/handoff/handoff_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "core/placement/ring.h"
#include "node/wire/replication_codec.h"
#include "testing/replication.h"
#include "testing/service_cluster.h"

namespace quorl {
namespace {

using std::chrono::milliseconds;
using testing::page_map;
using testing::stamp_of;
using testing::handoff_events;
using testing::test_node;

const std::string kActor = "m:Account";
constexpr uint64_t kBatch = 4128768;
constexpr uint64_t kWindow = 4 * kBatch;

NodeId node(uint8_t i) { return test_node(i); }

Ring ring_of(std::initializer_list<uint8_t> nodes) {
  std::vector<NodeId> members;
  for (const uint8_t i : nodes) members.push_back(node(i));
  return Ring::build(std::move(members), 128);
}

// A change that gives node 1 the whole ring of `next`.
PlacementChange change_to(Ring previous, Ring next) {
  return {kActor, std::move(previous), std::move(next), {PointRange{0, 0}}};
}

TypeSettings settings(uint64_t replicas, WriteLevel write, bool pinned = false) {
  TypeSettings settings;
  settings.name = kActor;
  settings.replicas = replicas;
  settings.write = write;
  settings.pinned = pinned;
  return settings;
}

// The messages of type T, as their peer reads them.
template <class T>
std::vector<T> messages_of(const std::vector<HandoffSend>& sends) {
  std::vector<T> out;
  for (const HandoffSend& send : sends) {
    if (send.payload.empty()) {
      if (const auto* message = std::get_if<T>(&send.message)) out.push_back(*message);
      continue;
    }
    ReplicationMessage read = read_replication_message(send.payload).value();
    if (auto* message = std::get_if<T>(&std::get<HandoffMessage>(read))) out.push_back(std::move(*message));
  }
  return out;
}

class HandoffServiceTest : public ::testing::Test {
 protected:
  HandoffServiceTest() { service.set_members({node(1), node(2), node(3), node(4), node(5)}, {node(1), node(2), node(3), node(4), node(5)}, now); }

  void hold(const std::string& key, uint64_t version, const std::string& value = "v") {
    replica.install_entry(kActor, KeyEntry{key, stamp_of(1, node(2), version), std::nullopt,
                                           page_map({{".", value}}), 0, true});
  }

  // What the service sends while nothing waits to leave for any node.
  std::vector<HandoffSend> sent(HandoffService& sender) {
    sender.release(replica, [](const NodeId&) { return uint64_t{0}; }, now);
    return sender.take_outbox();
  }

  std::vector<HandoffSend> tick(milliseconds after = milliseconds(0)) {
    now += after;
    service.tick(now);
    return sent(service);
  }

  SteadyInstant now = SteadyInstant{} + std::chrono::hours(1);
  Replica replica{node(1), kBatch};
  HandoffService service{node(1), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, kBatch, kWindow};
};

TEST_F(HandoffServiceTest, TheThresholdMeetsEveryWriteTheTypesLevelConfirmed) {
  struct Case {
    std::optional<TypeSettings> settings;
    uint64_t replicas;
    uint64_t threshold;
  };
  const Case cases[] = {
      {settings(3, WriteLevel::kMajority), 3, 2},
      {settings(3, WriteLevel::kOne), 3, 3},
      {settings(3, WriteLevel::kAll), 3, 3},
      {settings(9, WriteLevel::kMajority), 5, 3},
      {std::nullopt, 5, 3},
  };
  for (const Case& c : cases) {
    HandoffService fresh(node(1), Backoff{}, kBatch, kWindow);
    fresh.set_members({node(2), node(3), node(4), node(5), node(6)}, {node(2), node(3), node(4), node(5), node(6)}, now);
    fresh.start(change_to(ring_of({2, 3, 4, 5, 6}), ring_of({1, 2, 3, 4, 5, 6})),
                c.settings ? &*c.settings : nullptr, now);
    ASSERT_EQ(fresh.transfers().size(), 1u);
    const TypePlacement& placement = fresh.transfers()[0].placement;
    EXPECT_EQ(placement.replicas, c.replicas);
    EXPECT_EQ(placement.threshold, c.threshold);
    EXPECT_EQ(placement.sources.size(), 5u);
  }
}

TEST_F(HandoffServiceTest, AChangeWithNobodyToPullFromFinishesAtOnce) {
  struct Case {
    PlacementChange change;
    std::optional<TypeSettings> settings;
    bool news;
  };
  const Case cases[] = {
      // A type planned for the first time: an empty previous ring.
      {change_to(Ring{}, ring_of({1, 2})), std::nullopt, true},
      {change_to(ring_of({1}), ring_of({1})), std::nullopt, true},
      // A source that is not a live member.
      {change_to(ring_of({7}), ring_of({1, 7})), std::nullopt, true},
      // Pinned keys never move with the ring.
      {change_to(ring_of({2}), ring_of({1, 2})), settings(3, WriteLevel::kMajority, true), false},
  };
  for (const Case& c : cases) {
    HandoffService fresh(node(1), Backoff{}, kBatch, kWindow);
    fresh.set_members({node(1), node(2)}, {node(1), node(2)}, now);
    (void)fresh.take_events();
    fresh.start(c.change, c.settings ? &*c.settings : nullptr, now);
    EXPECT_TRUE(fresh.transfers().empty());
    EXPECT_EQ(fresh.take_finished(), std::vector<PlacementChange>{c.change});
    EXPECT_EQ(fresh.take_finished_news(), c.news);
    EXPECT_TRUE(fresh.take_events().empty());
    EXPECT_EQ(fresh.next_deadline(), std::nullopt);
  }
}

TEST_F(HandoffServiceTest, ATransferPullsUntilEverySourceStreamedItsRangeWhole) {
  const PlacementChange change = change_to(ring_of({2, 3}), ring_of({1, 2, 3}));
  service.start(change, nullptr, now);
  EXPECT_EQ(handoff_events(service.take_events()), std::vector<std::string>{"started in m:Account"});
  EXPECT_EQ(service.next_deadline(), now);

  auto pulls = messages_of<PullRange>(tick());
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0], (PullRange{kActor, node(1), 1, {PointRange{0, 0}}, std::nullopt}));
  EXPECT_EQ(service.next_deadline(), now + milliseconds(100));

  const KeyEntry entry{"a", stamp_of(1, node(2), 1), std::nullopt, page_map({{".", "x"}}), 0, true};
  // Node 2 answers whole but is itself receiving: finished, not complete.
  // As a key's previous owner it may end that key's transit: news.
  service.on_message(RangeKeys{kActor, node(2), 1, 10, 0, true, true, {entry}}, replica, now);
  EXPECT_EQ(testing::held_pages(replica, kActor, "a"), page_map({{".", "x"}}));
  ASSERT_EQ(service.transfers().size(), 1u);
  EXPECT_TRUE(service.transfers()[0].placement.complete.empty());
  EXPECT_TRUE(service.take_finished_news());
  // Node 3 loses part 1 of 3: it stays unfinished and is asked at once for
  // what it sent after the last key that arrived whole (none), and again
  // at the next pass.
  service.on_message(RangeKeys{kActor, node(3), 1, 11, 0, false, false, {}}, replica, now);
  service.on_message(RangeKeys{kActor, node(3), 1, 11, 2, true, false, {}}, replica, now);
  EXPECT_EQ(service.transfers()[0].placement.nodes(), std::vector<NodeId>{node(3)});
  EXPECT_EQ(messages_of<PullRange>(sent(service)), (std::vector{PullRange{kActor, node(1), 1, {PointRange{0, 0}}, std::nullopt}}));
  pulls = messages_of<PullRange>(tick(milliseconds(100)));
  ASSERT_EQ(pulls.size(), 1u);
  EXPECT_EQ(service.next_deadline(), now + milliseconds(200));
  // A stream of a source that is not one of the transfer's, or of another
  // transfer, changes nothing.
  service.on_message(RangeKeys{kActor, node(4), 1, 12, 0, true, false, {}}, replica, now);
  service.on_message(RangeKeys{kActor, node(3), 2, 12, 0, true, false, {}}, replica, now);
  EXPECT_EQ(service.transfers().size(), 1u);

  service.on_message(RangeKeys{kActor, node(3), 1, 13, 0, true, false, {}}, replica, now);
  EXPECT_TRUE(service.transfers().empty());
  EXPECT_EQ(service.take_finished(), std::vector<PlacementChange>{change});
  EXPECT_TRUE(service.take_finished_news());
  EXPECT_EQ(handoff_events(service.take_events()), std::vector<std::string>{"ended in m:Account"});
  EXPECT_EQ(service.next_deadline(), std::nullopt);
}

TEST_F(HandoffServiceTest, ASourceWhoseStreamStillArrivesIsNotAskedAgain) {
  service.start(change_to(ring_of({2}), ring_of({1, 2})), nullptr, now);
  EXPECT_EQ(messages_of<PullRange>(tick()).size(), 1u);
  service.on_message(RangeKeys{kActor, node(2), 1, 5, 0, false, false, {}}, replica, now);
  EXPECT_TRUE(messages_of<PullRange>(tick(milliseconds(100))).empty());
  // Nothing more came: the source is asked again.
  EXPECT_EQ(messages_of<PullRange>(tick(milliseconds(200))).size(), 1u);
}

// A source answers with ten keys, a part each, and the network loses or
// repeats some part: the puller keeps every key that arrived whole in order
// and asks only for the rest, after the last of them.
TEST_F(HandoffServiceTest, AnAnswerMissingAPartIsTakenUpAfterTheLastKeyThatArrivedWhole) {
  struct Case {
    const char* name;
    std::vector<uint32_t> delivered;  // the parts of the first answer that arrive, in order
    std::vector<std::string> sent_again;
  };
  const std::vector<Case> cases = {
      {"a part lost", {0, 1, 2, 4, 5, 6, 7, 8, 9}, {"key3", "key4", "key5", "key6", "key7", "key8", "key9"}},
      {"the final part lost", {0, 1, 2, 3, 4, 5, 6, 7, 8}, {"key9"}},
      {"a part twice", {0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {}},
      {"a part late", {0, 1, 3, 2, 4, 5, 6, 7, 8, 9}, {"key2", "key3", "key4", "key5", "key6", "key7", "key8", "key9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A part holds one key (see AStreamGoesOutAsTheWindowLetsIt).
    Replica held{node(2), 2000};
    HandoffService source(node(2), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, 2000, kWindow);
    source.set_members({node(1), node(2)}, {node(1), node(2)}, now);
    for (int i = 0; i < 10; ++i) {
      held.install_entry(kActor, KeyEntry{"key" + std::to_string(i), stamp_of(1, node(2), 1), std::nullopt,
                                          page_map({{".", std::string(500, 'x')}}), 0, true});
    }
    Replica pulled{node(1), 2000};
    HandoffService puller(node(1), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, 2000, kWindow);
    puller.set_members({node(1), node(2)}, {node(1), node(2)}, now);
    puller.start(change_to(ring_of({2}), ring_of({1, 2})), nullptr, now);
    const auto answer = [&] {
      puller.release(pulled, [](const NodeId&) { return uint64_t{0}; }, now);
      for (PullRange& pull : messages_of<PullRange>(puller.take_outbox())) source.on_message(pull, held, now);
      source.release(held, [](const NodeId&) { return uint64_t{0}; }, now);
      return messages_of<RangeKeys>(source.take_outbox());
    };

    puller.tick(now);
    const std::vector<RangeKeys> first = answer();
    ASSERT_EQ(first.size(), 10u);
    for (const uint32_t part : c.delivered) puller.on_message(first.at(part), pulled, now);
    std::vector<std::string> again;
    for (int pass = 0; pass < 5 && !puller.transfers().empty(); ++pass) {
      for (RangeKeys& part : answer()) {
        for (const KeyEntry& entry : part.keys) again.push_back(entry.key);
        puller.on_message(std::move(part), pulled, now);
      }
      now += milliseconds(400);
      puller.tick(now);
    }
    EXPECT_TRUE(puller.transfers().empty());
    EXPECT_EQ(again, c.sent_again);
    EXPECT_EQ(pulled.keys_of(kActor), held.keys_of(kActor));
  }
}

// Each source that left the list is dropped at the transfer's next pass,
// which is news: fewer sources can end the transit of keys, so the keys are
// placed again.
TEST_F(HandoffServiceTest, ATransferWhoseSourcesLeftEndsAtItsNextPass) {
  service.start(change_to(ring_of({2, 3}), ring_of({1, 2, 3})), nullptr, now);
  ASSERT_FALSE(service.take_finished_news());
  service.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  EXPECT_EQ(messages_of<PullRange>(tick()).size(), 1u);
  ASSERT_EQ(service.transfers().size(), 1u);
  EXPECT_EQ(service.transfers()[0].placement.nodes(), std::vector<NodeId>{node(2)});
  EXPECT_TRUE(service.take_finished_news());
  EXPECT_TRUE(service.take_finished().empty());

  service.set_members({node(1)}, {node(1)}, now);
  EXPECT_TRUE(tick(milliseconds(100)).empty());
  EXPECT_TRUE(service.transfers().empty());
  EXPECT_EQ(service.take_finished().size(), 1u);
  EXPECT_TRUE(service.take_finished_news());
}

TEST_F(HandoffServiceTest, OverlappingTransfersOfATypeReportOneStartAndOneEnd) {
  const PlacementChange first = change_to(ring_of({2}), ring_of({1, 2}));
  const PlacementChange second = change_to(ring_of({1, 2}), ring_of({1, 2, 3}));
  service.start(first, nullptr, now);
  service.start(second, nullptr, now);
  EXPECT_EQ(service.take_events().size(), 1u);
  service.on_message(RangeKeys{kActor, node(2), 1, 1, 0, true, false, {}}, replica, now);
  EXPECT_TRUE(service.take_events().empty());
  service.on_message(RangeKeys{kActor, node(2), 2, 2, 0, true, false, {}}, replica, now);
  EXPECT_EQ(handoff_events(service.take_events()), std::vector<std::string>{"ended in m:Account"});

  // Started and ended between two looks: nothing to report.
  service.start(first, nullptr, now);
  service.on_message(RangeKeys{kActor, node(2), 3, 3, 0, true, false, {}}, replica, now);
  EXPECT_TRUE(service.take_events().empty());
}

TEST_F(HandoffServiceTest, ASourceAnswersAPullWithItsKeysOfTheRanges) {
  hold("a", 1);
  hold("b", 1);
  hold("@10.0.0.9:7000/pinned", 1);
  const Point a = key_point(kActor, "a");
  // Receiving: this node itself pulls a range overlapping the request.
  service.start(change_to(ring_of({3}), ring_of({1, 3})), nullptr, now);
  (void)sent(service);

  service.on_message(PullRange{kActor, node(2), 7, {PointRange{a - 1, a}}, std::nullopt}, replica, now);
  auto answers = messages_of<RangeKeys>(sent(service));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].transfer, 7u);
  EXPECT_EQ(answers[0].part, 0u);
  EXPECT_TRUE(answers[0].final);
  EXPECT_TRUE(answers[0].receiving);
  ASSERT_EQ(answers[0].keys.size(), 1u);
  EXPECT_EQ(answers[0].keys[0].key, "a");

  // A type with no keys: one empty final part.
  service.on_message(PullRange{"m:Other", node(2), 8, {PointRange{0, 0}}, std::nullopt}, replica, now);
  answers = messages_of<RangeKeys>(sent(service));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].final && answers[0].keys.empty() && !answers[0].receiving);
  EXPECT_GT(answers[0].stream, 0u);
}

TEST_F(HandoffServiceTest, OnlyALiveAddressedMemberIsAnsweredAPull) {
  hold("a", 1);
  NodeId client = node(2);
  client.address.reset();
  for (const NodeId& puller : {client, node(9)}) {
    service.on_message(PullRange{kActor, puller, 1, {PointRange{0, 0}}, std::nullopt}, replica, now);
    EXPECT_TRUE(sent(service).empty());
  }
}

TEST_F(HandoffServiceTest, APullHeardBeforeItsPullerIsAMemberWaitsUntilItIsOne) {
  const NodeSet members = {node(1), node(2), node(3), node(4), node(5)};
  // The latest pull of node 9 is kept; a client's pull never is.
  NodeId client = node(2);
  client.address.reset();
  service.on_message(PullRange{kActor, client, 1, {PointRange{0, 0}}, std::nullopt}, replica, now);
  service.on_message(PullRange{kActor, node(9), 1, {PointRange{0, 0}}, std::nullopt}, replica, now);
  service.on_message(PullRange{kActor, node(9), 2, {PointRange{0, 0}}, std::nullopt}, replica, now);
  // More pullers than are kept: the ones past the bound are dropped.
  for (uint8_t i = 10; i < 10 + HandoffService::kEarlyPulls; ++i) {
    service.on_message(PullRange{kActor, node(i), 1, {PointRange{0, 0}}, std::nullopt}, replica, now);
  }
  EXPECT_TRUE(service.take_early_pulls().empty());

  // Listed but dead: its pull is dropped; it pulls again when back.
  NodeSet listed = members;
  listed.insert(node(10));
  service.set_members(members, listed, now);
  EXPECT_TRUE(service.take_early_pulls().empty());

  NodeSet joined = members;
  for (uint8_t i = 9; i < 10 + HandoffService::kEarlyPulls; ++i) joined.insert(node(i));
  service.set_members(joined, joined, now);
  std::vector<PullRange> ready = service.take_early_pulls();
  ASSERT_EQ(ready.size(), HandoffService::kEarlyPulls - 1);
  EXPECT_NE(std::find(ready.begin(), ready.end(), PullRange{kActor, node(9), 2, {PointRange{0, 0}}, std::nullopt}), ready.end());
  // Each is answered once.
  service.set_members(joined, joined, now);
  EXPECT_TRUE(service.take_early_pulls().empty());
}

TEST_F(HandoffServiceTest, AKeyLeavesTheStoreOnceEveryLiveTargetTookItUnchanged) {
  hold("a", 1);
  hold("b", 1);
  hold("c", 1);
  service.plan({{kActor, "a", {node(2), node(3)}}, {kActor, "b", {node(2), node(3)}},
                {kActor, "c", {node(2)}}},
               replica, now);
  EXPECT_EQ(handoff_events(service.take_events()), std::vector<std::string>{"started out m:Account"});
  const auto hands = messages_of<HandKeys>(tick());
  ASSERT_EQ(hands.size(), 2u);
  EXPECT_EQ(hands[0].keys.size(), 3u);
  EXPECT_EQ(hands[1].keys.size(), 2u);

  service.on_message(TookKeys{kActor, node(2), {"a", "b", "c"}, hands[0].stream}, replica, now);
  EXPECT_EQ(replica.keys_of(kActor), (std::vector<std::string>{"a", "b"}));
  // "b" was written after it was planned: it is handed again to both.
  hold("b", 2);
  service.on_message(TookKeys{kActor, node(3), {"a", "b"}, hands[1].stream}, replica, now);
  EXPECT_EQ(replica.keys_of(kActor), std::vector<std::string>{"b"});
  EXPECT_EQ(service.status(), (std::vector<ActorKey>{{kActor, "b"}}));
  const auto again = messages_of<HandKeys>(tick());
  ASSERT_EQ(again.size(), 2u);

  // Its one untaken target leaves: no longer pending, but kept.
  service.on_message(TookKeys{kActor, node(2), {"b"}, again[0].stream}, replica, now);
  service.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  EXPECT_TRUE(service.status().empty());
  EXPECT_FALSE(service.any_pending());
  EXPECT_EQ(replica.keys_of(kActor), std::vector<std::string>{"b"});
  EXPECT_EQ(handoff_events(service.take_events()), std::vector<std::string>{"ended out m:Account"});
  // A handover without pending keys goes at the next tick, due or not.
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(service.next_deadline(), std::nullopt);
}

// An answer lists the keys in the order they were handed; one that lists
// them otherwise, repeats one or names keys never handed still drops
// exactly the keys taken unchanged, and hands a changed one again.
TEST_F(HandoffServiceTest, AnAnswerInAnyOrderDropsExactlyTheKeysTakenUnchanged) {
  const std::vector<std::string> keys = {"a", "b", "c", "d", "e", "f"};
  std::vector<HandedKey> planned;
  for (const std::string& key : keys) {
    hold(key, 1);
    planned.push_back({kActor, key, {node(2)}});
  }
  hold("kept", 1);
  service.plan(planned, replica, now);
  const auto hands = messages_of<HandKeys>(tick());
  ASSERT_EQ(hands.size(), 1u);
  hold("d", 2);
  service.on_message(TookKeys{kActor, node(2), {"f", "a", "b", "never", "a", "d", "kept", "c"}, hands[0].stream},
                     replica, now);
  EXPECT_EQ(replica.keys_of(kActor), (std::vector<std::string>{"d", "e", "kept"}));
  EXPECT_EQ(service.status(), (std::vector<ActorKey>{{kActor, "d"}, {kActor, "e"}}));
  EXPECT_EQ(service.outgoing().at({kActor, "d"}).stamp, replica.accepted(kActor, "d"));
  EXPECT_EQ(service.outgoing().at({kActor, "e"}).stamp, stamp_of(1, node(2), 1));
}

// Two passes of state 1 in flight (the second a resend), then the holder
// takes state 2: the first pass's answer shows the change, and the second
// pass's answer, which covers state 1 only, must not drop the key.
TEST_F(HandoffServiceTest, AnAnswerToAnOlderPassDoesNotTakeANewerState) {
  hold("a", 1);
  service.plan({{kActor, "a", {node(2)}}}, replica, now);
  const auto first = messages_of<HandKeys>(tick());
  const auto resent = messages_of<HandKeys>(tick(milliseconds(100)));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(resent.size(), 1u);
  hold("a", 2);
  service.on_message(TookKeys{kActor, node(2), {"a"}, first[0].stream}, replica, now);
  service.on_message(TookKeys{kActor, node(2), {"a"}, resent[0].stream}, replica, now);
  EXPECT_EQ(replica.keys_of(kActor), std::vector<std::string>{"a"});
  EXPECT_EQ(service.status(), (std::vector<ActorKey>{{kActor, "a"}}));
  // The pass of state 2 is answered: now the key goes.
  const auto newer = messages_of<HandKeys>(tick());
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0].keys.at(0).accepted, replica.accepted(kActor, "a"));
  service.on_message(TookKeys{kActor, node(2), {"a"}, newer[0].stream}, replica, now);
  EXPECT_TRUE(replica.keys_of(kActor).empty());
}

// The ring keeps a dead node, so the next plan has the same targets and
// keeps the key as it is: the target that comes back is handed it anew.
TEST_F(HandoffServiceTest, ATargetBrieflyReportedDeadIsHandedItsKeysOnceLiveAgain) {
  hold("a", 1);
  service.plan({{kActor, "a", {node(2)}}}, replica, now);
  service.set_members({node(1)}, {node(1), node(2)}, now);
  EXPECT_TRUE(tick().empty());
  service.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  service.plan({{kActor, "a", {node(2)}}}, replica, now);
  const auto hands = messages_of<HandKeys>(tick());
  ASSERT_EQ(hands.size(), 1u);
  service.on_message(TookKeys{kActor, node(2), {"a"}, hands[0].stream}, replica, now);
  EXPECT_TRUE(replica.keys_of(kActor).empty());
  EXPECT_FALSE(service.any_pending());
}

TEST_F(HandoffServiceTest, APlanKeepsWhatTheSameTargetsTookAndStartsOverForNewOnes) {
  hold("a", 1);
  service.plan({{kActor, "a", {node(2), node(3)}}}, replica, now);
  const auto hands = messages_of<HandKeys>(tick());
  ASSERT_FALSE(hands.empty());
  service.on_message(TookKeys{kActor, node(2), {"a"}, hands[0].stream}, replica, now);
  service.plan({{kActor, "a", {node(3), node(2)}}}, replica, now);
  EXPECT_EQ(service.outgoing().at({kActor, "a"}).took, NodeSet{node(2)});
  service.plan({{kActor, "a", {node(3), node(4)}}}, replica, now);
  EXPECT_TRUE(service.outgoing().at({kActor, "a"}).took.empty());
  // A key no longer planned is dropped from the handoff, not from the store.
  service.plan({}, replica, now);
  EXPECT_TRUE(service.outgoing().empty());
  EXPECT_EQ(replica.keys_of(kActor), std::vector<std::string>{"a"});
  // Keys in any order, one listed twice: its last listing counts.
  hold("b", 1);
  service.plan({{kActor, "b", {node(2)}}, {kActor, "a", {node(5)}}, {kActor, "b", {node(3)}}}, replica, now);
  EXPECT_EQ(service.outgoing().size(), 2u);
  EXPECT_EQ(*service.outgoing().at({kActor, "a"}).targets, NodeSet{node(5)});
  EXPECT_EQ(*service.outgoing().at({kActor, "b"}).targets, NodeSet{node(3)});
}

// A new plan merges with the outgoing keys: new keys go in before, between
// and after the kept ones, and a key no longer listed leaves.
TEST_F(HandoffServiceTest, APlanMergesNewKeysAmongTheKeptOnes) {
  for (const char* key : {"a", "b", "c", "d", "e"}) hold(key, 1);
  service.plan({{kActor, "b", {node(2)}}, {kActor, "d", {node(2)}}}, replica, now);
  const NodeSet* kept_targets = service.outgoing().at({kActor, "b"}).targets.get();

  service.plan({{kActor, "a", {node(2)}}, {kActor, "b", {node(2)}}, {kActor, "c", {node(2)}}, {kActor, "e", {node(2)}}},
               replica, now);
  std::vector<std::string> outgoing;
  for (const auto& [key, planned] : service.outgoing()) outgoing.push_back(key.key);
  EXPECT_EQ(outgoing, (std::vector<std::string>{"a", "b", "c", "e"}));
  // The kept key stays as it was planned.
  EXPECT_EQ(service.outgoing().at({kActor, "b"}).targets.get(), kept_targets);
}

// A plan of some keys (those a handed part installed) leaves every other
// outgoing key as it was, and treats its own keys as a whole plan does.
TEST_F(HandoffServiceTest, APlanOfSomeKeysLeavesTheOthersAsPlanned) {
  hold("a", 1);
  hold("b", 1);
  hold("c", 1);
  service.plan({{kActor, "a", {node(2)}}, {kActor, "b", {node(2), node(3)}}}, replica, now);
  const auto hands = messages_of<HandKeys>(tick());
  ASSERT_FALSE(hands.empty());
  service.on_message(TookKeys{kActor, node(2), {"b"}, hands[0].stream}, replica, now);

  service.plan_keys({{kActor, "b"}, {kActor, "c"}}, {{kActor, "b", {node(3), node(2)}}, {kActor, "c", {node(4)}}},
                    replica, now);
  EXPECT_EQ(*service.outgoing().at({kActor, "a"}).targets, NodeSet{node(2)});
  EXPECT_EQ(service.outgoing().at({kActor, "b"}).took, NodeSet{node(2)});
  EXPECT_EQ(*service.outgoing().at({kActor, "c"}).targets, NodeSet{node(4)});
  EXPECT_EQ(service.outgoing().at({kActor, "c"}).stamp, replica.accepted(kActor, "c"));

  // An examined key not listed is no longer handed, and stays in the store.
  service.plan_keys({{kActor, "a"}}, {}, replica, now);
  EXPECT_FALSE(service.outgoing().contains({kActor, "a"}));
  EXPECT_EQ(service.outgoing().size(), 2u);
  EXPECT_EQ(replica.keys_of(kActor), (std::vector<std::string>{"a", "b", "c"}));
  // The new key's target is handed it.
  const auto more = messages_of<HandKeys>(tick());
  EXPECT_TRUE(std::any_of(more.begin(), more.end(), [](const HandKeys& hand) {
    return std::any_of(hand.keys.begin(), hand.keys.end(), [](const KeyEntry& entry) { return entry.key == "c"; });
  }));
}

TEST_F(HandoffServiceTest, AHandoverLargerThanAMessageIsCutIntoParts) {
  HandoffService small(node(1), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, 2000, kWindow);
  small.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  for (int i = 0; i < 5; ++i) hold("key" + std::to_string(i), 1, std::string(500, 'x'));
  std::vector<HandedKey> keys;
  for (int i = 0; i < 5; ++i) keys.push_back({kActor, "key" + std::to_string(i), {node(2)}});
  small.plan(keys, replica, now);
  small.tick(now);
  const auto hands = messages_of<HandKeys>(sent(small));
  ASSERT_EQ(hands.size(), 5u);
  for (size_t i = 0; i < hands.size(); ++i) {
    EXPECT_EQ(hands[i].part, i);
    EXPECT_EQ(hands[i].final, i == 4);
    EXPECT_EQ(hands[i].stream, hands[0].stream);
  }
}

TEST_F(HandoffServiceTest, ANewReplicaTakesTheKeysItWasHandedWhole) {
  const auto entry = [](const std::string& key, uint32_t part, bool final, const std::string& value) {
    return KeyEntry{key, stamp_of(1, node(2), 1), std::nullopt, page_map({{".", value}}), part, final};
  };
  service.on_message(HandKeys{kActor, node(2), 5, 0, false, {entry("a", 0, true, "x"), entry("b", 0, false, "y")}},
                     replica, now);
  auto took = messages_of<TookKeys>(sent(service));
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(took[0], (TookKeys{kActor, node(1), {"a"}, 5}));
  // The node places only the keys a part installed, not every stored key.
  EXPECT_EQ(service.take_handed_in(), (std::vector<ActorKey>{{kActor, "a"}}));
  EXPECT_FALSE(service.take_finished_news());
  service.on_message(HandKeys{kActor, node(2), 5, 1, true, {entry("b", 1, true, "z")}}, replica, now);
  took = messages_of<TookKeys>(sent(service));
  ASSERT_EQ(took.size(), 1u);
  EXPECT_EQ(took[0].keys, std::vector<std::string>{"b"});
  EXPECT_EQ(testing::held_pages(replica, kActor, "b"), page_map({{".", "yz"}}));
  EXPECT_EQ(service.take_handed_in(), (std::vector<ActorKey>{{kActor, "b"}}));

  // A part with no key, and a sender without address: no answer.
  NodeId client = node(3);
  client.address.reset();
  service.on_message(HandKeys{kActor, node(2), 6, 0, true, {}}, replica, now);
  service.on_message(HandKeys{kActor, client, 7, 0, true, {entry("c", 0, true, "x")}}, replica, now);
  EXPECT_TRUE(sent(service).empty());
  EXPECT_EQ(replica.accepted(kActor, "c"), std::nullopt);
  EXPECT_TRUE(service.take_handed_in().empty());
}

TEST_F(HandoffServiceTest, ASenderThatLeftLosesItsHalfReceivedStream) {
  const auto entry = [](uint32_t part, bool final) {
    return KeyEntry{"a", stamp_of(1, node(2), 1), std::nullopt, page_map({{".", "x"}}), part, final};
  };
  service.on_message(HandKeys{kActor, node(2), 5, 0, false, {entry(0, false)}}, replica, now);
  service.set_members({node(1)}, {node(1)}, now);
  service.on_message(HandKeys{kActor, node(2), 5, 1, true, {entry(1, true)}}, replica, now);
  EXPECT_TRUE(sent(service).empty());
  EXPECT_TRUE(replica.keys_of(kActor).empty());
}

// A stream goes out only as the bytes waiting to leave for its node leave
// room in the window: in order, and whole in the end. A pull asked again,
// or a handover whose resend falls due, while its stream still goes out
// sends nothing anew.
TEST_F(HandoffServiceTest, AStreamGoesOutAsTheWindowLetsIt) {
  // Each key fills a part on its own: about 1,560 bytes by the budget's
  // count, so two fill the window.
  HandoffService paced(node(1), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, 2000, 3000);
  paced.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  std::vector<HandedKey> handed;
  for (int i = 0; i < 6; ++i) {
    hold("key" + std::to_string(i), 1, std::string(500, 'x'));
    handed.push_back({kActor, "key" + std::to_string(i), {node(2)}});
  }
  uint64_t waiting = 0;
  const auto release = [&] {
    paced.release(replica, [&](const NodeId& target) { return target == node(2) ? waiting : 0; }, now);
    return paced.take_outbox();
  };
  const auto keys_of = [](const auto& parts) {
    std::vector<std::string> keys;
    for (const auto& part : parts) {
      for (const KeyEntry& entry : part.keys) keys.push_back(entry.key);
    }
    return keys;
  };

  const PullRange pull{kActor, node(2), 7, {PointRange{0, 0}}, std::nullopt};
  paced.on_message(pull, replica, now);
  std::vector<RangeKeys> answer = messages_of<RangeKeys>(release());
  EXPECT_EQ(answer.size(), 2u);
  // A stream that sent goes on at the next turn; one held back by a full
  // window looks again after the pacing poll.
  EXPECT_EQ(paced.next_deadline(), now);
  waiting = 3000;
  EXPECT_TRUE(release().empty());
  EXPECT_EQ(paced.next_deadline(), now + milliseconds(2));
  waiting = 2000;
  for (RangeKeys& part : messages_of<RangeKeys>(release())) answer.push_back(std::move(part));
  EXPECT_EQ(answer.size(), 3u);

  // A key the store no longer holds when its turn comes is skipped (the
  // stream reads about a part ahead of what it sent).
  replica.remove(kActor, "key5");
  paced.on_message(pull, replica, now);
  waiting = 0;
  for (int turn = 0; turn < 10 && !answer.back().final; ++turn) {
    for (RangeKeys& part : messages_of<RangeKeys>(release())) answer.push_back(std::move(part));
  }
  ASSERT_EQ(answer.size(), 5u);
  for (size_t i = 0; i < answer.size(); ++i) {
    EXPECT_EQ(answer[i].part, i);
    EXPECT_EQ(answer[i].stream, answer[0].stream);
    EXPECT_EQ(answer[i].final, i == 4);
  }
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"key0", "key1", "key2", "key3", "key4"}));
  EXPECT_EQ(paced.next_deadline(), std::nullopt);
  hold("key5", 1, std::string(500, 'x'));

  paced.plan(handed, replica, now);
  paced.tick(now);
  std::vector<HandKeys> hands = messages_of<HandKeys>(release());
  ASSERT_EQ(hands.size(), 2u);
  waiting = 3000;
  now += milliseconds(500);
  paced.tick(now);
  EXPECT_TRUE(release().empty());
  waiting = 0;
  for (int turn = 0; turn < 10 && !hands.back().final; ++turn) {
    for (HandKeys& part : messages_of<HandKeys>(release())) hands.push_back(std::move(part));
  }
  ASSERT_EQ(hands.size(), 6u);
  EXPECT_EQ(hands.back().stream, hands.front().stream);
  EXPECT_EQ(keys_of(hands), (std::vector<std::string>{"key0", "key1", "key2", "key3", "key4", "key5"}));

  // Once its answer went out, the same pull is answered anew.
  paced.on_message(pull, replica, now);
  const std::vector<RangeKeys> again = messages_of<RangeKeys>(release());
  ASSERT_FALSE(again.empty());
  EXPECT_GT(again[0].stream, answer[0].stream);
}

// A puller that lost a part asks for the keys after the last one it holds
// whole while the answer still goes out: the answer starts again there,
// under a new stream number, and what is left of the old one is no use.
TEST_F(HandoffServiceTest, AnAnswerStillGoingOutStartsAgainAfterTheKeyThePullerHoldsLast) {
  Replica held{node(2), 2000};
  HandoffService source(node(2), Backoff{Duration::from_millis(100), Duration{10, 0}, 2.0}, 2000, 3000);
  source.set_members({node(1), node(2)}, {node(1), node(2)}, now);
  for (int i = 0; i < 6; ++i) {
    held.install_entry(kActor, KeyEntry{"key" + std::to_string(i), stamp_of(1, node(2), 1), std::nullopt,
                                        page_map({{".", std::string(500, 'x')}}), 0, true});
  }
  uint64_t waiting = 0;
  const auto release = [&] {
    source.release(held, [&](const NodeId&) { return waiting; }, now);
    return messages_of<RangeKeys>(source.take_outbox());
  };
  service.start(change_to(ring_of({2}), ring_of({1, 2})), nullptr, now);
  const std::vector<PullRange> pulls = messages_of<PullRange>(tick());
  ASSERT_EQ(pulls.size(), 1u);
  const auto pull_after = [&](std::optional<std::string> after) {
    PullRange pull = pulls[0];
    pull.after = std::move(after);
    source.on_message(pull, held, now);
  };
  pull_after(std::nullopt);
  const std::vector<RangeKeys> first = release();  // key0 and key1, then the window is full
  ASSERT_EQ(first.size(), 2u);
  service.on_message(first[0], replica, now);
  EXPECT_EQ(messages_of<PullRange>(sent(service)), std::vector<PullRange>{});

  // Part 1 is lost; part 2 waits in a full window.
  waiting = 3000;
  EXPECT_TRUE(release().empty());
  pull_after(std::nullopt);  // a pass's pull, the same again: nothing new
  EXPECT_TRUE(release().empty());
  waiting = 0;
  const std::vector<RangeKeys> rest = release();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest[0].stream, first[0].stream);
  service.on_message(rest[0], replica, now);
  const std::vector<PullRange> resume = messages_of<PullRange>(sent(service));
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].after, "key0");

  source.on_message(resume[0], held, now);
  source.on_message(resume[0], held, now);  // repeated: the new answer already starts there
  std::vector<RangeKeys> again;
  for (int turn = 0; turn < 10 && (again.empty() || !again.back().final); ++turn) {
    for (RangeKeys& part : release()) again.push_back(std::move(part));
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < again.size(); ++i) {
    EXPECT_EQ(again[i].stream, again[0].stream);
    EXPECT_EQ(again[i].part, i);
    for (const KeyEntry& entry : again[i].keys) keys.push_back(entry.key);
  }
  EXPECT_GT(again.at(0).stream, first[0].stream);
  EXPECT_EQ(keys, (std::vector<std::string>{"key1", "key2", "key3", "key4", "key5"}));

  // The new answer's first part, then a late part of the old one: the
  // puller takes the new answer to its end and holds every key.
  service.on_message(again[0], replica, now);
  service.on_message(first[1], replica, now);
  for (size_t i = 1; i < again.size(); ++i) service.on_message(again[i], replica, now);
  EXPECT_TRUE(service.transfers().empty());
  EXPECT_EQ(replica.keys_of(kActor), held.keys_of(kActor));
}

TEST_F(HandoffServiceTest, ResendsWaitAtLeastTenMilliseconds) {
  for (const Backoff backoff : {Backoff{}, Backoff{Duration{}, Duration{}, std::nan("")},
                                Backoff{Duration{0, 1000}, Duration{0, 2000}, 2.0}}) {
    HandoffService fresh(node(1), backoff, kBatch, kWindow);
    fresh.set_members({node(1), node(2)}, {node(1), node(2)}, now);
    fresh.start(change_to(ring_of({2}), ring_of({1, 2})), nullptr, now);
    for (int pass = 0; pass < 3; ++pass) {
      fresh.tick(now);
      EXPECT_EQ(fresh.next_deadline(), now + milliseconds(10));
      now += milliseconds(10);
    }
  }
}

}  // namespace
}  // namespace quorl
