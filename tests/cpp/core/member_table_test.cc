/*
 * Checks how a MemberTable merges records about cluster members: which of two records wins, how
 * the own record answers a suspicion, and how time takes a silent member from suspect to dead to
 * left and then out of the table. The table tests start from a fresh table_of, feed it values
 * built by record, and compare the returned record, the stored entry and the queued changes. Time
 * is a plain argument, so both sides of a deadline such as 14.9 and 15.0 can be tested exactly.
 * take_changes empties its queue, which is why several tests call it once before the step they
 * check.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/membership/member_table.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::host;
using testing::node_id;
using Status = MemberStatus;

// Counted from an entry's since value: a suspect stored at 5.0 turns dead at 15.0.
constexpr double kDeadAfter = 10;
constexpr double kRemoveAfter = 60;

// Passing std::nullopt for remove_after switches off the step from dead to left. The own record
// starts with the single type m:A, which the tests on types and refutation build on.
MemberTable table_of(const NodeId& own, std::optional<double> remove_after = kRemoveAfter) {
  return MemberTable(own, {"m:A"}, kDeadAfter, remove_after);
}

Record record(const NodeId& node, uint64_t incarnation, Status status, TypeNames types = {}) {
  return Record{node, incarnation, status, std::move(types)};
}

// The strings are spelled out, so a changed name fails here even if the enum still compiles.
TEST(MemberStatus, WireNames) {
  EXPECT_EQ(member_status_name(Status::alive), "alive");
  EXPECT_EQ(member_status_name(Status::leaving), "leaving");
  EXPECT_EQ(member_status_name(Status::suspect), "suspect");
  EXPECT_EQ(member_status_name(Status::dead), "dead");
  EXPECT_EQ(member_status_name(Status::left), "left");
}

// The own record is present from time 0.0 without being reported as a change, and a node the table
// does not know yields a null pointer rather than an empty record.
TEST(MemberTable, StartsWithTheOwnRecord) {
  MemberTable table = table_of(host(1));
  EXPECT_EQ(table.own_record(), record(host(1), 0, Status::alive, {"m:A"}));
  EXPECT_EQ(table.entries().at(host(1)).since, 0.0);
  EXPECT_TRUE(table.take_changes().empty());
  EXPECT_EQ(table.record(host(2)), nullptr);
}

TEST(MemberTable, FirstRecordsAndTheirChanges) {
  MemberTable table = table_of(host(1));
  EXPECT_EQ(table.apply(record(host(2), 0, Status::alive), 1.0), record(host(2), 0, Status::alive));
  // A first record that is already left is stored without a change.
  EXPECT_EQ(table.apply(record(host(3), 0, Status::left), 2.0), record(host(3), 0, Status::left));
  // The previous status is nullopt because host(2) was unknown until then; host(3) is absent
  // although its record was stored.
  EXPECT_EQ(table.take_changes(),
            (std::vector<MemberChange>{{host(2), Status::alive, std::nullopt}}));
  EXPECT_EQ(table.entries().at(host(3)).since, 2.0);
  EXPECT_TRUE(table.take_changes().empty());
}

// The cases spell out the order of the rules. A left record beats one that is not left whatever
// the incarnations, so left at 1 replaces alive at 9. Otherwise the higher incarnation wins, and
// on a tie the greater status does, with alive below suspect below dead. Equal records change
// nothing, which lets a repeated record die out.
TEST(MemberTable, WhichRecordWins) {
  const struct {
    const char* name;
    Record stored;
    Record incoming;
    bool wins;
  } cases[] = {
      {"equal", record(host(2), 3, Status::suspect), record(host(2), 3, Status::suspect), false},
      {"greater status", record(host(2), 3, Status::alive), record(host(2), 3, Status::suspect), true},
      {"smaller status", record(host(2), 3, Status::dead), record(host(2), 3, Status::suspect), false},
      {"higher incarnation", record(host(2), 3, Status::dead), record(host(2), 4, Status::alive), true},
      {"lower incarnation", record(host(2), 3, Status::alive), record(host(2), 2, Status::dead), false},
      {"left over higher", record(host(2), 9, Status::alive), record(host(2), 1, Status::left), true},
      {"left stays", record(host(2), 1, Status::left), record(host(2), 9, Status::alive), false},
      {"both left, higher", record(host(2), 1, Status::left), record(host(2), 2, Status::left), true},
      {"both left, equal", record(host(2), 1, Status::left), record(host(2), 1, Status::left), false},
  };
  for (const auto& c : cases) {
    MemberTable table = table_of(host(1));
    // The stored side goes in at 1.0 and the incoming one at 2.0, so the since value checked below
    // tells which of them stayed, and that a losing record does not restart the entry's time.
    table.store(c.stored, 1.0);
    table.take_changes();
    const std::optional<Record> changed = table.apply(c.incoming, 2.0);
    EXPECT_EQ(changed.has_value(), c.wins) << c.name;
    EXPECT_EQ(*table.record(host(2)), c.wins ? c.incoming : c.stored) << c.name;
    EXPECT_EQ(table.entries().at(host(2)).since, c.wins ? 2.0 : 1.0) << c.name;
  }
}

TEST(MemberTable, ChangesOnlyForAnotherStatus) {
  MemberTable table = table_of(host(1));
  table.apply(record(host(2), 0, Status::alive), 1.0);
  // Wins by its higher incarnation and brings a new type, yet queues no change because the status
  // is still alive. The suspect record after it therefore reports alive as its previous status.
  table.apply(record(host(2), 1, Status::alive, {"m:B"}), 2.0);
  table.apply(record(host(2), 1, Status::suspect), 3.0);
  EXPECT_EQ(table.take_changes(),
            (std::vector<MemberChange>{{host(2), Status::alive, std::nullopt},
                                       {host(2), Status::suspect, Status::alive}}));
}

TEST(MemberTable, RefutesSuspicionOfItself) {
  MemberTable table = table_of(host(1));
  // Two separate additions lift the own incarnation to 2, so the refutation is tested from a value
  // other than zero and with types that must survive it.
  table.add_types({"m:B"}, 1.0);
  table.add_types({"m:C"}, 1.0);
  ASSERT_EQ(table.own_record().incarnation, 2u);
  table.take_changes();
  for (Status status : {Status::suspect, Status::dead}) {
    // Read anew in each pass, as the refutation before raised it: suspect at 2 is answered with 3,
    // then dead at 3 with 4. The accusing record carries no types, but the answer keeps the
    // table's own three.
    const uint64_t incarnation = table.own_record().incarnation;
    const auto refuted = table.apply(record(host(1), incarnation, status), 5.0);
    EXPECT_EQ(refuted, record(host(1), incarnation + 1, Status::alive, {"m:A", "m:B", "m:C"}));
    EXPECT_EQ(table.own_record(), refuted);
  }
  // The status did not change, so there is nothing to report.
  EXPECT_TRUE(table.take_changes().empty());
}

// A refutation raises the incarnation but keeps the own status, so a member that is leaving does
// not return to alive.
TEST(MemberTable, RefutationKeepsLeavingAndSaturates) {
  MemberTable table = table_of(host(1));
  table.set_status(Status::leaving, 1.0);
  EXPECT_EQ(table.apply(record(host(1), 0, Status::suspect), 2.0)->status, Status::leaving);

  // One more than the largest value would wrap to 0, and a record at 0 would lose to those already
  // spread. The incarnation stays at the largest value instead, and the refuted record is still
  // returned.
  constexpr uint64_t kLargest = std::numeric_limits<uint64_t>::max();
  const auto refuted = table.apply(record(host(1), kLargest, Status::dead), 3.0);
  ASSERT_TRUE(refuted.has_value());
  EXPECT_EQ(refuted->incarnation, kLargest);
  EXPECT_EQ(table.own_record().incarnation, kLargest);
}

TEST(MemberTable, IgnoresAliveOrLeavingAboutItselfButStoresLeft) {
  MemberTable table = table_of(host(1));
  // Incarnation 7 would beat the own 0 for any other node, but about itself the table does not
  // take over alive or leaving from outside. Left is taken, as the last step shows.
  EXPECT_EQ(table.apply(record(host(1), 7, Status::alive), 1.0), std::nullopt);
  EXPECT_EQ(table.apply(record(host(1), 7, Status::leaving), 1.0), std::nullopt);
  EXPECT_EQ(table.own_record().incarnation, 0u);
  EXPECT_EQ(table.apply(record(host(1), 0, Status::left), 2.0), record(host(1), 0, Status::left));
  EXPECT_EQ(table.own_record().status, Status::left);
}

TEST(MemberTable, AddTypesRaisesTheIncarnationOnlyForNewNames) {
  MemberTable table = table_of(host(1));
  EXPECT_EQ(table.add_types({}, 1.0), std::nullopt);
  EXPECT_EQ(table.add_types({"m:A"}, 1.0), std::nullopt);
  // One new name among the two is enough, and the incarnation rises by one per call that adds
  // something. That it is 1 here also shows that the two calls before left it at 0.
  EXPECT_EQ(table.add_types({"m:A", "m:B"}, 2.0), record(host(1), 1, Status::alive, {"m:A", "m:B"}));
  EXPECT_EQ(table.own_record().incarnation, 1u);
}

// Setting the own status keeps the incarnation and the types, and each step is queued with the
// status it replaced.
TEST(MemberTable, SetStatus) {
  MemberTable table = table_of(host(1));
  EXPECT_EQ(table.set_status(Status::leaving, 1.0), record(host(1), 0, Status::leaving, {"m:A"}));
  EXPECT_EQ(table.set_status(Status::left, 2.0).status, Status::left);
  EXPECT_EQ(table.take_changes(),
            (std::vector<MemberChange>{{host(1), Status::leaving, Status::alive},
                                       {host(1), Status::left, Status::leaving}}));
}

TEST(MemberTable, RetiresOlderIncarnationsAtTheJoinersAddress) {
  MemberTable table = table_of(host(1));
  // Four nodes share one address and differ only in the second argument, as when a process
  // restarts at the same place.
  const NodeId old1 = node_id("10.0.0.2:7000", 100);
  const NodeId old2 = node_id("10.0.0.2:7000", 101);
  const NodeId gone = node_id("10.0.0.2:7000", 102);
  const NodeId joiner = node_id("10.0.0.2:7000", 103);
  table.apply(record(old1, 4, Status::alive), 1.0);
  table.apply(record(old2, 0, Status::dead), 1.0);
  table.apply(record(gone, 2, Status::left), 1.0);
  table.apply(record(host(3), 0, Status::alive), 1.0);

  // The joiner comes first because it is new to this table, then the nodes it replaces, each with
  // its own incarnation kept. The node already left is not returned again, and host(3) at another
  // address is untouched.
  const std::vector<Record> changed = table.retire_incarnations(record(joiner, 0, Status::alive), 2.0);
  EXPECT_EQ(changed, (std::vector<Record>{record(joiner, 0, Status::alive),
                                          record(old1, 4, Status::left),
                                          record(old2, 0, Status::left)}));
  EXPECT_EQ(table.record(host(3))->status, Status::alive);
  // A joiner already known returns only the retired records.
  EXPECT_TRUE(table.retire_incarnations(record(joiner, 0, Status::alive), 3.0).empty());
}

TEST(MemberTable, ExpireTurnsSuspectDeadAfterDeadAfter) {
  MemberTable table = table_of(host(1));
  table.apply(record(host(2), 1, Status::suspect), 5.0);
  table.apply(record(host(3), 0, Status::alive), 5.0);
  table.take_changes();
  EXPECT_TRUE(table.expire(14.9).empty());
  // The limit is inclusive: 5.0 + 10 = 15.0. The since value restarts at 15.0, so the wait from
  // dead to left counts from here and not from the suspicion.
  EXPECT_EQ(table.expire(15.0), (std::vector<Record>{record(host(2), 1, Status::dead)}));
  EXPECT_EQ(table.entries().at(host(2)).since, 15.0);
  EXPECT_EQ(table.take_changes(),
            (std::vector<MemberChange>{{host(2), Status::dead, Status::suspect}}));
}

// A member cut off from most of the others holds them dead; once it hears
// from most of them again, those it has not heard from yet have
// remove_after to answer before it removes them, however long ago it held
// them dead (before, it removed them at once, and they were evicted).
TEST(MemberTable, ExpireTurnsDeadLeftOnlyAfterRemoveAfterSettled) {
  MemberTable table = table_of(host(1));
  table.apply(record(host(2), 0, Status::dead), 0.0);
  table.apply(record(host(3), 0, Status::dead), 0.0);
  table.apply(record(host(4), 0, Status::alive), 0.0);
  // 2 alive of 4 members that have not left: not settled.
  EXPECT_TRUE(table.expire(100).empty());
  table.apply(record(host(5), 0, Status::alive), 100);
  // A left member does not count towards the total. If it did, 3 alive of 6 would be no majority
  // and the table would stay unsettled.
  table.apply(record(host(6), 0, Status::left), 100);
  // 3 alive of 5: settled, but only since the last expire.
  EXPECT_TRUE(table.expire(101).empty());
  EXPECT_TRUE(table.expire(159.9).empty());
  // 160 is 60 after the expire at 100, the last pass that found the table unsettled. Both members
  // had been dead since 0.0, so without that rule they would have gone in the pass at 101.
  EXPECT_EQ(table.expire(160), (std::vector<Record>{record(host(2), 0, Status::left),
                                                    record(host(3), 0, Status::left)}));
}

TEST(MemberTable, ExpireNeverTurnsDeadLeftWithoutRemoveAfter) {
  MemberTable table = table_of(host(1), std::nullopt);
  table.apply(record(host(2), 0, Status::dead), 0.0);
  // Makes 2 alive of 3, so the table is settled and only the absent remove_after keeps host(2)
  // dead.
  table.apply(record(host(3), 0, Status::alive), 0.0);
  EXPECT_TRUE(table.expire(1e9).empty());
  EXPECT_EQ(table.record(host(2))->status, Status::dead);
}

TEST(MemberTable, ExpireForgetsLeftMembersButNeverItself) {
  MemberTable table = table_of(host(1));
  table.apply(record(host(2), 0, Status::left), 10.0);
  table.set_status(Status::left, 10.0);
  // Left at 10.0, the record is dropped at 70.0 and still there at 69.9. While it is stored it
  // refuses late alive records about that node, as WhichRecordWins shows. Dropping it returns no
  // record and queues no change.
  table.expire(69.9);
  EXPECT_NE(table.record(host(2)), nullptr);
  table.take_changes();
  EXPECT_TRUE(table.expire(70.0).empty());
  EXPECT_EQ(table.record(host(2)), nullptr);
  EXPECT_TRUE(table.take_changes().empty());
  table.expire(1e6);
  EXPECT_EQ(table.own_record().status, Status::left);
}

TEST(MemberTable, ExpireDecidesFromTheTableAsItWas) {
  MemberTable table = table_of(host(1));
  // By 1000 both waits have long passed, but a pass moves a member one step only. Dead since 1000,
  // it becomes left at 1060.
  table.apply(record(host(2), 0, Status::suspect), 0.0);
  table.apply(record(host(3), 0, Status::alive), 0.0);
  // The suspect becomes dead, but not left in the same pass.
  EXPECT_EQ(table.expire(1000), (std::vector<Record>{record(host(2), 0, Status::dead)}));
  EXPECT_EQ(table.expire(1059.9), std::vector<Record>{});
  EXPECT_EQ(table.expire(1060), (std::vector<Record>{record(host(2), 0, Status::left)}));
}

}  // namespace
}  // namespace quorl
