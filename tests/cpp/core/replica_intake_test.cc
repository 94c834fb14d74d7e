/*
 * Checks how a Replica hands its keys over as KeyEntry runs and takes such runs in again. pages_of
 * cuts one key into numbered entries, and take_handed joins them across numbered messages, keeping
 * the unfinished key and the expected message number in an IntakeState held by the caller. A key
 * is installed once its final entry arrives, and then a newer stamp decides whether its pages
 * replace the held ones. Gaps mark the state as lost without stopping later whole keys. The tests
 * also cover InOrder, which finds and removes stored keys.
 */
#include <gtest/gtest.h>

#include "core/placement/ring_point.h"
#include "core/replication/parts.h"
#include "core/replication/replica.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::held_pages;
using testing::page_map;
using testing::stamp_of;
using testing::test_node;

constexpr std::string_view kTableActor = "m:Table";

// The part counts entries within one key, not messages, and final marks the key's last entry.
// Unless a test passes its own stamp, all entries carry the same one, so installing a key twice
// this way changes nothing the second time.
KeyEntry entry(std::string key, uint32_t part, bool final, PageMap pages,
               std::optional<Stamp> accepted = stamp_of(1, test_node(1), 1)) {
  return KeyEntry{std::move(key), std::move(accepted), Epoch{1, test_node(1)}, std::move(pages), part,
                  final};
}

TEST(ReplicaPagesOf, CutsTheStateIntoEntries) {
  Replica replica{test_node(9), 60};
  EXPECT_TRUE(replica.pages_of(kTableActor, "absent").empty());

  // A Prepare leaves a promise without any accepted state. Such a key still yields one final entry
  // with no pages, so the promise is handed over too, unlike an absent key, which yields nothing.
  ASSERT_TRUE(replica.handle(Prepare{std::string(kTableActor), "empty", {3, test_node(1)}}, false));
  EXPECT_EQ(replica.pages_of(kTableActor, "empty"),
            (std::vector<KeyEntry>{{"empty", std::nullopt, Epoch{3, test_node(1)}, {}, 0, true}}));

  const PageMap pages = page_map({{".", std::string(100, 'x')}});
  const Stamp stamp = stamp_of(1, test_node(1), 1);
  ASSERT_TRUE(replica.handle(Accept{std::string(kTableActor), "big", stamp, std::nullopt, 0, true, pages, {}},
                             false));
  const std::vector<KeyEntry> entries = replica.pages_of(kTableActor, "big");
  // With a piece cost of 16 plus name plus bytes, a limit of 60 leaves 43 bytes for ".", so 100
  // bytes come as 43, 43 and 14. Each entry repeats the stamp and promise, and accepting has
  // raised the promise to the stamp's epoch.
  ASSERT_EQ(entries.size(), 3u);
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(entries[i].key, "big");
    EXPECT_EQ(entries[i].part, i);
    EXPECT_EQ(entries[i].final, i == 2);
    EXPECT_EQ(entries[i].accepted, stamp);
    EXPECT_EQ(entries[i].promised, stamp.epoch);
  }
}

TEST(ReplicaTakeHanded, JoinsAKeyCutAcrossMessages) {
  Replica replica{test_node(9), 1000};
  IntakeState state;
  EXPECT_TRUE(replica.take_handed(state, kTableActor, 7, 0,
                                  {entry("solo", 0, true, page_map({{".", "s"}})),
                                   entry("k", 0, false, page_map({{"a", "12"}})),
                                   entry("k", 1, false, page_map({{"a", "34"}, {"b", "x"}}))}) ==
              std::vector<std::string>{"solo"});
  // Entry 2 of "k" arrives in message 1 and completes the key begun in message 0. Page "a" was cut
  // between entries 0 and 1, so its bytes are appended, "12" then "34", rather than replaced.
  EXPECT_EQ(replica.take_handed(state, kTableActor, 7, 1, {entry("k", 2, true, page_map({{"c", "5"}}))}),
            std::vector<std::string>{"k"});
  EXPECT_FALSE(state.lost);
  EXPECT_EQ(held_pages(replica, kTableActor, "k"), page_map({{"a", "1234"}, {"b", "x"}, {"c", "5"}}));
  EXPECT_EQ(replica.accepted(kTableActor, "k"), stamp_of(1, test_node(1), 1));
}

// Each handed key is looked for just after the one installed before it:
// keys new to the store, keys it holds, and keys out of order all land on
// their own entries.
TEST(ReplicaTakeHanded, InstallsEachKeyOnItsOwnEntryBesideTheHeldOnes) {
  Replica replica{test_node(9), 1000};
  const Stamp old = stamp_of(1, test_node(1), 1);
  const Stamp newer = stamp_of(1, test_node(1), 2);
  for (const char* key : {"b", "d", "f"}) {
    replica.install_entry(kTableActor, entry(key, 0, true, page_map({{".", "held"}}), old));
  }
  // "c2" and the second "a" step backwards after "g", and "f" is a held key reached after a step
  // back, so a search that only moved forward would miss them. The second "a" has the stamp
  // already installed, yet it is listed again: the list names keys received whole, not keys
  // changed.
  const std::vector<std::string> order = {"a", "b", "c", "d", "e", "g", "c2", "a", "f", "h"};
  std::vector<KeyEntry> entries;
  for (const std::string& key : order) entries.push_back(entry(key, 0, true, page_map({{".", key}}), newer));
  IntakeState state;
  EXPECT_EQ(replica.take_handed(state, kTableActor, 1, 0, std::move(entries)), order);
  EXPECT_EQ(replica.keys_of(kTableActor),
            (std::vector<std::string>{"a", "b", "c", "c2", "d", "e", "f", "g", "h"}));
  for (const std::string& key : replica.keys_of(kTableActor)) {
    SCOPED_TRACE(key);
    EXPECT_EQ(held_pages(replica, kTableActor, key), page_map({{".", key}}));
    EXPECT_EQ(replica.accepted(kTableActor, key), newer);
  }
  // A second store that took the same keys one by one is the same.
  Replica one_by_one{test_node(9), 1000};
  for (const std::string& key : order) {
    one_by_one.install_entry(kTableActor, entry(key, 0, true, page_map({{".", key}}), newer));
  }
  EXPECT_EQ(one_by_one.list(), replica.list());
  replica.visit_keys(kTableActor, [&](const std::string& key, const ReplicaEntry& held) {
    EXPECT_EQ(held.point, key_point(kTableActor, key));
  });
}

TEST(ReplicaTakeHanded, MarksWhatWasMissed) {
  // The blocks share this replica, so their order matters: the third expects "j" to be the sole
  // key, which holds because the first two install nothing. Each block has its own IntakeState and
  // stream number.
  Replica replica{test_node(9), 1000};
  {
    SCOPED_TRACE("a new stream that begins after its first message");
    IntakeState state;
    // Entry 1 of "k" has no beginning to join, so it is dropped even though it is marked final.
    EXPECT_TRUE(replica.take_handed(state, kTableActor, 1, 1, {entry("k", 1, true, {})}).empty());
    EXPECT_TRUE(state.lost);
    EXPECT_TRUE(replica.keys_of(kTableActor).empty());
  }
  {
    SCOPED_TRACE("a message skipped within the stream drops the pending key");
    IntakeState state;
    EXPECT_TRUE(replica.take_handed(state, kTableActor, 2, 0, {entry("k", 0, false, {})}).empty());
    EXPECT_FALSE(state.lost);
    // Entry 1 would fit the pending entry 0, but message 1 is missing between them, so neither is
    // used. The count goes on from the message received, 2 + 1 = 3.
    EXPECT_TRUE(replica.take_handed(state, kTableActor, 2, 2, {entry("k", 1, true, {})}).empty());
    EXPECT_TRUE(state.lost);
    EXPECT_EQ(state.next_part, 3u);
  }
  {
    SCOPED_TRACE("a new key while another is pending");
    IntakeState state;
    EXPECT_TRUE(replica.take_handed(state, kTableActor, 3, 0, {entry("k", 0, false, {})}).empty());
    // No message is missing here, but "k" was never finished when "j" begins. Its pending entry is
    // given up and the state marked lost, while "j" is whole and gets installed.
    EXPECT_EQ(replica.take_handed(state, kTableActor, 3, 1, {entry("j", 0, true, {})}),
              std::vector<std::string>{"j"});
    EXPECT_TRUE(state.lost);
    EXPECT_EQ(replica.keys_of(kTableActor), std::vector<std::string>{"j"});
  }
  {
    SCOPED_TRACE("another stream starts afresh");
    // The old state has a pending key, expects message 9 and is marked lost. A different stream
    // number at message 0 clears all of that, so the leftovers of stream 3 cannot mix with the new
    // "k".
    IntakeState state{3, entry("k", 0, false, {}), 9, true, "j"};
    EXPECT_EQ(replica.take_handed(state, kTableActor, 4, 0, {entry("k", 0, true, {})}),
              std::vector<std::string>{"k"});
    EXPECT_FALSE(state.lost);
    EXPECT_EQ(state.whole_through, "k");
  }
  {
    SCOPED_TRACE("a message taken already changes nothing");
    IntakeState state;
    const std::vector<KeyEntry> first = {entry("a", 0, true, {}), entry("b", 0, false, {})};
    EXPECT_EQ(replica.take_handed(state, kTableActor, 6, 0, first), std::vector<std::string>{"a"});
    // The repeated message must leave the pending "b" alone, or entry 1 in the next message would
    // have nothing to join.
    EXPECT_TRUE(replica.take_handed(state, kTableActor, 6, 0, first).empty());
    EXPECT_EQ(replica.take_handed(state, kTableActor, 6, 1, {entry("b", 1, true, {})}),
              std::vector<std::string>{"b"});
    EXPECT_FALSE(state.lost);
    EXPECT_EQ(state.whole_through, "b");
  }
  {
    SCOPED_TRACE("the last key whole is the one before anything went missing");
    IntakeState state;
    (void)replica.take_handed(state, kTableActor, 7, 0, {entry("a", 0, true, {}), entry("c", 0, false, {})});
    // "d" is installed, but whole_through stays at "a" because "c" was lost in between. Moving it
    // to "d" would claim that every key up to there had arrived.
    EXPECT_EQ(replica.take_handed(state, kTableActor, 7, 2, {entry("d", 0, true, {})}),
              std::vector<std::string>{"d"});
    EXPECT_TRUE(state.lost);
    EXPECT_EQ(state.whole_through, "a");
  }
  {
    SCOPED_TRACE("the last message number stays");
    IntakeState state;
    (void)replica.take_handed(state, kTableActor, 5, 4294967295u, {});
    // This is the largest 32-bit number. Adding one would wrap to 0 and make the stream look as if
    // it were at its start, so the count stays put.
    EXPECT_EQ(state.next_part, 4294967295u);
  }
}

// The form that lists no keys installs exactly what the listing form does,
// from the same entries, and leaves the same intake state: whole keys,
// keys cut across entries and messages, a tombstone, an older state.
TEST(ReplicaTakeHanded, WithoutAListInstallsWhatTheListingFormInstalls) {
  const Stamp old = stamp_of(1, test_node(1), 1);
  const Stamp newer = stamp_of(1, test_node(1), 2);
  const Stamp tombstone = stamp_of(2, test_node(1), 1);
  // The messages cut "b" over three entries and two messages, bring an older state for "held",
  // bury "c", and leave "f" unfinished at the end.
  const auto messages = [&] {
    return std::vector<std::vector<KeyEntry>>{
        {entry("a", 0, true, page_map({{".", "a"}}), newer), entry("b", 0, false, page_map({{"p", "12"}}), newer),
         entry("b", 1, false, page_map({{"p", "34"}}), newer)},
        {entry("b", 2, true, page_map({{"q", "5"}}), newer), entry("c", 0, true, tombstone_page(), tombstone),
         entry("held", 0, true, page_map({{".", "older"}}), old), entry("d", 0, false, {}, newer)},
        {entry("d", 1, true, page_map({{".", "d"}}), newer), entry("e", 0, true, page_map({{".", "e"}}), newer),
         entry("f", 0, false, page_map({{".", "f"}}), newer)},
    };
  };
  Replica listing{test_node(9), 1000};
  Replica unlisted{test_node(9), 1000};
  for (Replica* replica : {&listing, &unlisted}) {
    replica->install_entry(kTableActor, entry("held", 0, true, page_map({{".", "held"}}), newer));
    (void)replica->take_buried();
  }
  IntakeState listing_state;
  IntakeState unlisted_state;
  std::vector<std::string> listed;
  uint32_t part = 0;
  for (std::vector<KeyEntry>& message : messages()) {
    // The message is passed without a move because the same entries go to the second replica right
    // after.
    const std::vector<std::string> installed = listing.take_handed(listing_state, kTableActor, 5, part, message);
    listed.insert(listed.end(), installed.begin(), installed.end());
    unlisted.take_handed(unlisted_state, kTableActor, 5, part, message, nullptr);
    ++part;
  }
  // Keys are listed in the order they became whole. "held" is listed though its older state is
  // refused, and "f" is absent because its final entry has not come.
  EXPECT_EQ(listed, (std::vector<std::string>{"a", "b", "c", "held", "d", "e"}));
  EXPECT_EQ(unlisted.keys_of(kTableActor), listing.keys_of(kTableActor));
  for (const std::string& key : listing.keys_of(kTableActor)) {
    SCOPED_TRACE(key);
    EXPECT_EQ(held_pages(unlisted, kTableActor, key), held_pages(listing, kTableActor, key));
    EXPECT_EQ(unlisted.accepted(kTableActor, key), listing.accepted(kTableActor, key));
    EXPECT_EQ(unlisted.promised(kTableActor, key), listing.promised(kTableActor, key));
  }
  EXPECT_EQ(held_pages(listing, kTableActor, "b"), page_map({{"p", "1234"}, {"q", "5"}}));
  EXPECT_EQ(held_pages(listing, kTableActor, "held"), page_map({{".", "held"}}));
  EXPECT_EQ(unlisted.take_buried(), (std::vector<BuriedKey>{{std::string(kTableActor), "c", tombstone}}));
  EXPECT_EQ(listing.take_buried(), (std::vector<BuriedKey>{{std::string(kTableActor), "c", tombstone}}));
  // "f" waits for its next entry in both.
  EXPECT_EQ(unlisted_state.pending, listing_state.pending);
  EXPECT_EQ(unlisted_state.next_part, listing_state.next_part);
  EXPECT_FALSE(unlisted_state.lost);
}

// remove_found acts on the key returned by the latest find. It needs that find to have succeeded,
// works once per find, and refuses a store other than the one the reader was made for.
TEST(ReplicaInOrder, RemovesTheKeyItFoundLastAndReadsOn) {
  Replica replica{test_node(9), 1000};
  for (const char* key : {"a", "b", "c", "d"}) replica.install_entry(kTableActor, entry(key, 0, true, {}));
  Replica other{test_node(8), 1000};
  Replica::InOrder stored(replica);
  EXPECT_FALSE(stored.remove_found(replica));  // nothing found yet
  ASSERT_NE(stored.find(kTableActor, "b"), nullptr);
  EXPECT_FALSE(stored.remove_found(other));  // not the store it reads
  EXPECT_TRUE(stored.remove_found(replica));
  EXPECT_FALSE(stored.remove_found(replica));  // removed already
  // The next key is found after the removed one, and a key before it by a
  // lookup of its own.
  ASSERT_NE(stored.find(kTableActor, "c"), nullptr);
  // This looks behind "c" for the key removed above. Finding nothing also forgets "c", so the next
  // remove_found has no target and "c" is still there at the end.
  EXPECT_EQ(stored.find(kTableActor, "b"), nullptr);
  EXPECT_FALSE(stored.remove_found(replica));  // the last call found none
  ASSERT_NE(stored.find(kTableActor, "a"), nullptr);
  EXPECT_TRUE(stored.remove_found(replica));
  ASSERT_NE(stored.find(kTableActor, "d"), nullptr);
  EXPECT_EQ(replica.keys_of(kTableActor), (std::vector<std::string>{"c", "d"}));
}

TEST(ReplicaInstallEntry, InstallsOnlyNewerStateAndTakesAHigherPromise) {
  Replica replica{test_node(9), 1000};
  const Stamp held = stamp_of(2, test_node(1), 3);
  ASSERT_TRUE(replica.handle(
      Accept{std::string(kTableActor), "k", held, std::nullopt, 0, true, page_map({{".", "held"}}), {}},
      false));
  struct Case {
    const char* name;
    std::optional<Stamp> accepted;
    bool installed;
  };
  // The held stamp is round 2, version 3. Version 9 of round 1 still loses because the round is
  // compared first, and an entry without a stamp has no state to install.
  const std::vector<Case> cases = {
      {"the same stamp", held, false},
      {"an older version", stamp_of(2, test_node(1), 2), false},
      {"an older round", stamp_of(1, test_node(5), 9), false},
      {"no stamp", std::nullopt, false},
      {"a newer version", stamp_of(2, test_node(1), 4), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Stamp> before = replica.accepted(kTableActor, "k");
    replica.install_entry(
        kTableActor, KeyEntry{"k", c.accepted, Epoch{9, test_node(2)}, page_map({{".", c.name}}), 0, true});
    // The promise is settled apart from the pages: epoch 9 is taken even when the state is
    // refused. It does not block installing either, since the last case brings round 2 state in
    // under that promise.
    EXPECT_EQ(replica.promised(kTableActor, "k"), (Epoch{9, test_node(2)}));
    EXPECT_EQ(replica.accepted(kTableActor, "k"), c.installed ? c.accepted : before);
    // Each case writes its own name into the page, so the held bytes show whether this very entry
    // replaced them.
    EXPECT_EQ(held_pages(replica, kTableActor, "k") == page_map({{".", c.name}}), c.installed);
  }
  // A lower promise is not taken.
  replica.install_entry(kTableActor, KeyEntry{"k", std::nullopt, Epoch{1, test_node(3)}, {}, 0, true});
  EXPECT_EQ(replica.promised(kTableActor, "k"), (Epoch{9, test_node(2)}));
  EXPECT_TRUE(replica.take_buried().empty());

  // Round 3 version 1 is newer than the held round 2 version 4. The entry carries no promise, and
  // installing it reports the key as buried with the tombstone's stamp.
  const Stamp tombstone = stamp_of(3, test_node(1), 1);
  replica.install_entry(kTableActor, KeyEntry{"k", tombstone, std::nullopt, tombstone_page(), 0, true});
  EXPECT_EQ(replica.take_buried(), (std::vector<BuriedKey>{{std::string(kTableActor), "k", tombstone}}));
  EXPECT_EQ(replica.tombstone_stamp(kTableActor, "k"), tombstone);
}

}  // namespace
}  // namespace quorl
