/*
 * Tests a table of keyed value lists that is spread over numbered segments by linear hashing. The
 * segment tests give a behavior one message and a set of pages, then compare the pages it writes
 * and the reply it sends. Splitting and growing take two passes: the first yields a follow-up
 * message for another entity, and the second gets the same message again with the answer, writes
 * pages and replies. TableScenario joins a table to its segments and carries the follow-ups
 * between them, so that the last test can grow a filled table and look up each key in each
 * segment.
 */
#include "collections/table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "collection_testing.h"
#include "collections/table_segment.h"

namespace quorl {
namespace {

using namespace testing;

constexpr std::string_view kSegmentType = "quorl.collections:table_segment.actor";

// TableScenario::deliver reads the number back by dropping the first two characters, so the prefix
// must keep that length.
RequestRef segment_ref(int64_t number) {
  return entity(kSegmentType, "t/" + std::to_string(number));
}

// Keys whose hash leaves `residue` modulo `modulus`.
std::vector<std::string> keys_with_residue(uint32_t modulus, uint32_t residue, size_t count) {
  std::vector<std::string> keys;
  // Trying key-0, key-1 and so on in order gives the same distinct keys on each run. The residue
  // must be below the modulus, or no key matches and the search has no proper end.
  for (int i = 0; keys.size() < count; ++i) {
    std::string key = "key-" + std::to_string(i);
    if (table_key_hash(as_bytes(key)) % modulus == residue) keys.push_back(key);
  }
  return keys;
}

// A segment owns the keys whose hash modulo `modulus` equals `id`, so modulus 1 with id 0 owns
// them all. The version counts writes and also decides which of two states is newer when one is
// adopted.
PageMap segment_pages(const Bytes& entries, int64_t modulus, int64_t id, int64_t version) {
  return {
      {"entries", entries}, {"id", i64(id)}, {"modulus", i64(modulus)}, {"version", i64(version)}};
}

Bytes entry(std::string_view key, std::initializer_list<Bytes> values) {
  return array({bin(key), array(values)});
}

// The hash decides which segment owns a key, so the numbers are fixed here: with a different hash,
// stored keys would sit in segments that disown them.
TEST(TableSegment, KeyHashIsTheDigestsFirstFourBytes) {
  // hashlib.blake2b(key, digest_size=8).digest()[:4], big-endian.
  EXPECT_EQ(table_key_hash({}), 0xe4a6a057u);
  EXPECT_EQ(table_key_hash(as_bytes("abc")), 0xd8bb14d8u);
  EXPECT_EQ(table_key_hash(as_bytes("key-1")), 0x40793637u);
}

TEST(TableSegment, Operations) {
  // Residues 1 and 2 modulo 4 put `k` inside and `other` outside a segment with modulus 4 and id
  // 1. The segments with modulus 1 own both.
  const std::string k = keys_with_residue(4, 1, 1)[0];
  const std::string other = keys_with_residue(4, 2, 1)[0];
  const Bytes v = bin("v"), w = bin("w");
  const PageMap fresh = segment_pages(array({}), 1, 0, 0);
  const PageMap holding_vw = segment_pages(array({entry(k, {v, w})}), 1, 0, 4);
  // A listed key holds its generation as its value, encoded as an integer and wrapped in a bin.
  const PageMap listed_7 = segment_pages(array({entry(k, {bin(i64(7))})}), 4, 1, 2);
  // Each case gives a name, the pages before, the message, the pages written and the reply body;
  // nullopt stands for no write or no reply. A nil reply says that the segment does not own the
  // key, while an empty array says that it does and holds nothing. Scan picks the segment by
  // position: with modulus 4 and id 1, position 5 matches since 5 % 4 = 1, and 6 does not.
  // Position -3 gets nil although its floored remainder would also be 1. Listing generation 9 over
  // 7 stores 9 and moves the version from 2 to 3.
  const OperationCase cases[] = {
      {"add to a fresh segment", fresh, ask("Add", {{"key", bin(k)}, {"value", v}}),
       segment_pages(array({entry(k, {v})}), 1, 0, 1), array({boolean(true), boolean(false)})},
      {"add a value already there", holding_vw, ask("Add", {{"key", bin(k)}, {"value", w}}),
       std::nullopt, array({boolean(false), boolean(false)})},
      {"add without a value", fresh, ask("Add", {{"key", bin(k)}, {"value", nil()}}), std::nullopt,
       std::nullopt},
      {"get", holding_vw, ask("Get", {{"key", bin(k)}}), std::nullopt, array({v, w})},
      {"get an absent key", fresh, ask("Get", {{"key", bin(k)}}), std::nullopt, array({})},
      {"a key of another segment", listed_7, ask("Get", {{"key", bin(other)}}), std::nullopt,
       nil()},
      {"any name with a key of another segment", listed_7, ask("Frobnicate", {{"key", bin(other)}}),
       std::nullopt, nil()},
      {"remove every value", segment_pages(array({entry(k, {v, w, bin("x")})}), 1, 0, 4),
       ask("Remove", {{"key", bin(k)}}), segment_pages(array({}), 1, 0, 5), i64(3)},
      {"remove one value", holding_vw, ask("Remove", {{"key", bin(k)}, {"value", w}}),
       segment_pages(array({entry(k, {v})}), 1, 0, 5), i64(1)},
      {"remove a value not there", holding_vw,
       ask("Remove", {{"key", bin(k)}, {"value", bin("z")}}), std::nullopt, i64(0)},
      {"remove drops a key with no values", segment_pages(array({entry(k, {})}), 1, 0, 4),
       ask("Remove", {{"key", bin(k)}, {"value", bin("z")}}), segment_pages(array({}), 1, 0, 5),
       i64(0)},
      {"list under an older generation", listed_7,
       ask("List", {{"key", bin(k)}, {"generation", i64(5)}}), std::nullopt,
       array({boolean(false), boolean(false)})},
      {"list under the same generation", listed_7,
       ask("List", {{"key", bin(k)}, {"generation", i64(7)}}), std::nullopt,
       array({boolean(true), boolean(false)})},
      {"list under a newer generation", listed_7,
       ask("List", {{"key", bin(k)}, {"generation", i64(9)}}),
       segment_pages(array({entry(k, {bin(i64(9))})}), 4, 1, 3),
       array({boolean(true), boolean(false)})},
      {"list replaces values that are no generation",
       segment_pages(array({entry(k, {v, w})}), 4, 1, 0),
       ask("List", {{"key", bin(k)}, {"generation", i64(-1)}}), std::nullopt,
       array({boolean(false), boolean(false)})},
      {"unlist an older generation", listed_7,
       ask("Unlist", {{"key", bin(k)}, {"generation", i64(6)}}), std::nullopt, boolean(false)},
      {"unlist", listed_7, ask("Unlist", {{"key", bin(k)}, {"generation", i64(7)}}),
       segment_pages(array({}), 4, 1, 3), boolean(true)},
      {"size", holding_vw, ask("Size", {}), std::nullopt, array({i64(1), i64(2)})},
      {"size with a key", holding_vw, ask("Size", {{"key", bin(k)}}), std::nullopt, std::nullopt},
      {"clear", holding_vw, ask("Clear", {}), segment_pages(array({}), 1, 0, 5),
       array({i64(1), i64(2)})},
      {"scan this segment", listed_7, ask("Scan", {{"position", i64(5)}}), std::nullopt,
       array({i64(4), array({entry(k, {bin(i64(7))})})})},
      {"scan another segment", listed_7, ask("Scan", {{"position", i64(6)}}), std::nullopt, nil()},
      {"scan a negative position", listed_7, ask("Scan", {{"position", i64(-3)}}), std::nullopt,
       nil()},
      {"the version stops at the top", segment_pages(array({}), 1, 0, INT64_MAX),
       ask("Add", {{"key", bin(k)}, {"value", v}}),
       segment_pages(array({entry(k, {v})}), 1, 0, INT64_MAX),
       array({boolean(true), boolean(false)})},
      {"unreadable entries read as none",
       {{"entries", array({bin(k)})}},
       ask("Size", {}),
       std::nullopt,
       array({i64(1), i64(0)})},
  };
  expect_operations(TableSegmentBehavior(), cases);
}

TEST(TableSegment, OverMoreThan512Keys) {
  const TableSegmentBehavior segment;
  TestKey key(segment);
  for (int i = 1; i <= 513; ++i) {
    const Bytes add =
        ask("Add", {{"key", bin("k" + std::to_string(i))}, {"value", bin("")}}, asker(1));
    // The second flag turns true with the 513th key and reports that the segment holds more than
    // 512 keys. It is false for the 512th.
    ASSERT_EQ(key.send(add).sends[0].body, array({boolean(true), boolean(i > 512)})) << i;
  }
  // Each of the 513 adds changed the pages, and the version rose by one for each from 0.
  EXPECT_EQ(read_table_segment(key.pages()).version, 513);
  EXPECT_FALSE(segment.holds_nothing_more(key.pages()));
}

TEST(TableSegment, SplitHandsTheMovingKeysOn) {
  const TableSegmentBehavior segment;
  // Residues 1 and 3 modulo 4 are both 1 modulo 2, so all four keys belong to segment 1 of modulus
  // 2. Doubling the modulus leaves the first pair there and sends the second to segment 3.
  const std::vector<std::string> staying = keys_with_residue(4, 1, 2);
  const std::vector<std::string> moving = keys_with_residue(4, 3, 2);
  const PageMap pages =
      segment_pages(array({entry(staying[0], {bin("a")}), entry(moving[0], {bin("b"), bin("c")}),
                           entry(staying[1], {}), entry(moving[1], {bin("d")})}),
                    2, 1, 6);
  const Bytes split = ask("table_segment.Split",
                          {{"into", ref_bytes(segment_ref(3))}, {"modulus", i64(4)}}, asker(1));

  // The first pass neither writes nor replies. The moving keys stay in this segment's pages until
  // the other one has answered, so they are not lost if no answer comes.
  CollectionOutcome first = handle_message(segment, pages, split);
  ASSERT_TRUE(first.follow_up.has_value());
  EXPECT_EQ(first.follow_up->target, segment_ref(3));
  EXPECT_TRUE(first.sends.empty());
  EXPECT_FALSE(first.pages.has_value());
  // In MessagePack 0x92 opens an array of two, the name and its arguments, and 0x85 a map of five
  // pairs. The new segment gets the old version 6, and `reply_to` is the reference given to
  // follow_up_message.
  EXPECT_EQ(
      hex(follow_up_message(first, asker(50))),
      hex(concat(bytes({0x92}), str("table_segment.Adopt"), bytes({0x85}), str("reply_to"),
                 ref_bytes(asker(50)), str("entries"),
                 array({entry(moving[0], {bin("b"), bin("c")}), entry(moving[1], {bin("d")})}),
                 str("modulus"), bytes({0x04}), str("id"), bytes({0x03}), str("version"),
                 bytes({0x06}))));

  // The second pass starts from the unchanged pages and the original message, so it has to work
  // out again which keys stay.
  const CollectionOutcome second =
      segment.handle_or_nothing(pages, collection_input::Answered{split, nil()}, 0.0);
  // The asker hears of the split only now, together with the write that drops the moved keys. A
  // staying key without values is kept, and the version goes from 6 to 7.
  EXPECT_EQ(second.sends, std::vector{reply(asker(1), nil())});
  EXPECT_EQ(second.pages,
            segment_pages(array({entry(staying[0], {bin("a")}), entry(staying[1], {})}), 4, 1, 7));

  // A split that is no news answers at once.
  for (const int64_t modulus : {2, 1, -4}) {
    // The pages have modulus 2, so 2 is a repeat, 1 is smaller and -4 is negative. The repeat gets
    // the same nil as a finished split, so an asker may send its request again.
    const Bytes stale =
        ask("Split", {{"into", ref_bytes(segment_ref(3))}, {"modulus", i64(modulus)}}, asker(1));
    const CollectionOutcome outcome = handle_message(segment, pages, stale);
    EXPECT_EQ(outcome.sends, std::vector{reply(asker(1), nil())}) << modulus;
    EXPECT_FALSE(outcome.follow_up || outcome.pages);
  }
  // Without `into` there is nowhere to send the keys, and the message gets no reply even though it
  // names an asker.
  EXPECT_TRUE(
      is_empty(handle_message(segment, pages, ask("Split", {{"modulus", i64(4)}}, asker(1)))));
}

TEST(TableSegment, AdoptTakesOnlyANewerState) {
  const TableSegmentBehavior segment;
  const PageMap pages = segment_pages(array({entry("x", {bin("1")})}), 4, 3, 3);
  const Bytes entries = array({entry("y", {bin("2")})});
  // States are ordered by modulus first and version second, and the pages stand at modulus 4,
  // version 3. An Add raises the version, so a repeated Adopt with the version first handed over
  // cannot undo it.
  const auto adopt = [&](int64_t modulus, int64_t version) {
    return ask("Adopt",
               {{"entries", entries},
                {"modulus", i64(modulus)},
                {"id", i64(3)},
                {"version", i64(version)}},
               asker(1));
  };
  EXPECT_FALSE(handle_message(segment, pages, adopt(4, 3)).pages.has_value());
  // Version 9 does not help here, because modulus 2 is below 4.
  EXPECT_FALSE(handle_message(segment, pages, adopt(2, 9)).pages.has_value());
  EXPECT_EQ(handle_message(segment, pages, adopt(4, 4)).pages, segment_pages(entries, 4, 3, 4));
  // The larger modulus wins even with version 0. The adopted entries replace the old ones instead
  // of joining them, so "x" is gone.
  const CollectionOutcome larger = handle_message(segment, pages, adopt(8, 0));
  EXPECT_EQ(larger.pages, segment_pages(entries, 8, 3, 0));
  EXPECT_EQ(larger.sends, std::vector{reply(asker(1), nil())});
  // Without a version the two states cannot be ordered, so nothing is adopted and nobody is
  // answered.
  EXPECT_TRUE(is_empty(handle_message(
      segment, pages,
      ask("Adopt", {{"entries", entries}, {"modulus", i64(8)}, {"id", i64(3)}}, asker(1)))));
}

TEST(Table, Grow) {
  struct Case {
    int64_t segments;
    int64_t seen;
    std::optional<int64_t> modulus;  // of the split asked for; none: answered at once
  };
  // The new segment takes the number n, the current count, so the split needs the smallest power
  // of two above n: 4 for n = 3, but 8 for n = 4. A `seen` that differs from the count is out of
  // date and just gets the count. Growth ends at 2^32 segments, as many as a 32-bit hash can tell
  // apart.
  const Case cases[] = {
      {1, 1, 2},
      {3, 3, 4},
      {4, 4, 8},
      {5, 5, 8},
      {3, 2, std::nullopt},
      {int64_t{1} << 32, int64_t{1} << 32, std::nullopt},
      {(int64_t{1} << 32) - 1, (int64_t{1} << 32) - 1, int64_t{1} << 32},
  };
  const TableBehavior table;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.segments);
    const PageMap pages = {{"segments", i64(c.segments)}};
    // The asker names both segments and the table uses them as given: segment 0 is asked to split
    // in each case, whatever the count.
    const Bytes grow = ask("Grow",
                           {{"seen", i64(c.seen)},
                            {"split", ref_bytes(segment_ref(0))},
                            {"into", ref_bytes(segment_ref(c.segments))}},
                           asker(1));
    CollectionOutcome first = handle_message(table, pages, grow);
    if (!c.modulus) {
      EXPECT_EQ(first.sends, std::vector{reply(asker(1), i64(c.segments))});
      EXPECT_FALSE(first.follow_up || first.pages);
      continue;
    }
    EXPECT_EQ(first.follow_up->target, segment_ref(0));
    EXPECT_TRUE(first.sends.empty());
    EXPECT_EQ(hex(follow_up_message(first, asker(60))),
              hex(concat(bytes({0x92}), str("table_segment.Split"), bytes({0x83}), str("reply_to"),
                         ref_bytes(asker(60)), str("into"), ref_bytes(segment_ref(c.segments)),
                         str("modulus"), i64(*c.modulus))));
    // The count is raised only after the split has been answered, so the table does not report a
    // segment that has yet to receive its keys.
    const CollectionOutcome second =
        table.handle_or_nothing(pages, collection_input::Answered{grow, bytes({0xc0})}, 0.0);
    EXPECT_EQ(second.sends, std::vector{reply(asker(1), i64(c.segments + 1))});
    EXPECT_EQ(second.pages, (PageMap{{"segments", i64(c.segments + 1)}}));

    // Another asker's growth landed between the two passes.
    const PageMap grown = {{"segments", i64(c.segments + 1)}};
    // The second pass compares `seen` with the count again. Without that check one growth would be
    // counted twice.
    const CollectionOutcome stale =
        table.handle_or_nothing(grown, collection_input::Answered{grow, bytes({0xc0})}, 0.0);
    EXPECT_EQ(stale.sends, std::vector{reply(asker(1), i64(c.segments + 1))});
    EXPECT_FALSE(stale.pages.has_value());
  }
}

TEST(Table, SegmentCount) {
  const TableBehavior table;
  // A table has at least one segment, so an absent page, zero, a negative number, a value above
  // INT64_MAX and a string all read as 1.
  const std::pair<std::optional<Bytes>, int64_t> cases[] = {
      {std::nullopt, 1},           {i64(0), 1},   {i64(-4), 1}, {i64(1), 1}, {i64(7), 7},
      {u64(uint64_t{1} << 63), 1}, {str("7"), 1},
  };
  for (const auto& [page, count] : cases) {
    PageMap pages;
    if (page) pages.emplace("segments", *page);
    EXPECT_EQ(handle_message(table, pages, ask("Segments", {}, asker(1))).sends,
              std::vector{reply(asker(1), i64(count))});
  }
  EXPECT_TRUE(table.holds_nothing_more(table.initial_pages()));
  EXPECT_FALSE(table.holds_nothing_more({{"segments", i64(2)}}));
  EXPECT_TRUE(is_empty(handle_message(
      table, {}, ask("Grow", {{"seen", i64(1)}, {"split", ref_bytes(segment_ref(0))}}, asker(1)))));
}

// A table and its segment keys with the asks between them carried as the
// runner would: a follow-up goes to its target, and the answer comes back.
class TableScenario {
 public:
  TableScenario() : table_(table_behavior_) {}

  TestKey& segment(int64_t number) {
    // The segment's key is made on first use. deliver keeps the returned reference while a nested
    // call may add another segment; std::map leaves its elements in place, whereas a vector could
    // move them.
    return segments_.try_emplace(number, segment_behavior_).first->second;
  }

  // The reply to `message` sent to the entity `target`.
  Bytes deliver(const RequestRef& target, const Bytes& message) {
    // A reference to a segment such as "t/12" leads to segment 12, and whatever else is addressed
    // leads to the table.
    TestKey& key = std::holds_alternative<EntityRef>(target) &&
                           std::get<EntityRef>(target).actor == kSegmentType
                       ? segment(std::stoll(std::get<EntityRef>(target).key.substr(2)))
                       : table_;
    CollectionOutcome outcome = key.send(message);
    if (outcome.follow_up) {
      const RequestRef next = outcome.follow_up->target;
      // Growing nests two calls deep: the table asks a segment to split, and that segment asks the
      // new one to adopt. The innermost finishes first, so the keys have arrived before the old
      // segment drops them. The answer comes back as the return value, so asker(70) only fills the
      // `reply_to` field.
      const Bytes answer = deliver(next, follow_up_message(outcome, asker(70)));
      outcome = key.answer(message, answer);
    }
    EXPECT_EQ(outcome.sends.size(), 1u);
    // The expectation above does not stop the test, so an outcome without sends must not be
    // indexed.
    return outcome.sends.empty() ? Bytes() : outcome.sends[0].body;
  }

  // Grows the table by one segment: n - 2^L splits into n.
  int64_t grow(int64_t seen) {
    // The largest power of two not above `seen`, which must be at least 1 or the shift is
    // negative. For 5 it is 4, so segment 1 splits into 5; for 4 it is 4, so segment 0 splits into
    // 4.
    const int64_t low = int64_t{1} << (std::bit_width(static_cast<uint64_t>(seen)) - 1);
    const Bytes grow = ask("Grow",
                           {{"seen", i64(seen)},
                            {"split", ref_bytes(segment_ref(seen - low))},
                            {"into", ref_bytes(segment_ref(seen))}},
                           asker(1));
    const Bytes count = deliver(entity("quorl.collections:table.actor", "t"), grow);
    MsgReader reader(count);
    return reader.read_i64().value();
  }

 private:
  // Members are built in the order they are declared, and `table_` is built from
  // `table_behavior_`, so the behavior has to come first.
  TableBehavior table_behavior_;
  TableSegmentBehavior segment_behavior_;
  TestKey table_;
  std::map<int64_t, TestKey> segments_;
};

TEST(Table, GrowsBySplittingOneSegmentAtATime) {
  TableScenario scenario;
  std::vector<std::string> keys;
  for (int i = 0; i < 60; ++i) {
    keys.push_back("user-" + std::to_string(i));
    const Bytes add =
        ask("Add", {{"key", bin(keys.back())}, {"value", bin("v" + std::to_string(i))}}, asker(1));
    ASSERT_EQ(scenario.deliver(segment_ref(0), add), array({boolean(true), boolean(false)}));
  }

  // Growing from 1 to 7 segments passes through the moduli 2, 4 and 8, with counts both at and
  // between powers of two.
  for (int64_t segments = 1; segments < 7; ++segments) {
    ASSERT_EQ(scenario.grow(segments), segments + 1);
    const int64_t count = segments + 1;
    // Linear hashing: the residue under the doubled modulus, unless that
    // segment does not exist yet.
    const uint64_t modulus = std::bit_ceil(static_cast<uint64_t>(count));
    size_t held = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
      const uint32_t hash = table_key_hash(as_bytes(keys[i]));
      int64_t home = hash % modulus;
      // With 3 segments the modulus is 4, and a hash with residue 3 has no segment 3 yet. It is
      // still in segment 3 % 2 = 1, which has not split and keeps modulus 2.
      if (home >= count) home = hash % (modulus / 2);
      for (int64_t number = 0; number < count; ++number) {
        const Bytes get = ask("Get", {{"key", bin(keys[i])}}, asker(1));
        // Segments that do not own the key must answer nil; an empty array would mean that they
        // claim it without holding it.
        const Bytes expected = number == home ? array({bin("v" + std::to_string(i))}) : nil();
        EXPECT_EQ(scenario.deliver(segment_ref(number), get), expected)
            << keys[i] << " in segment " << number << " of " << count;
      }
    }
    // Get answers nil for a key the segment does not own, even if a stale copy is still stored
    // there. Counting the stored entries shows that splits really remove what they hand on.
    for (int64_t number = 0; number < count; ++number) {
      MsgReader reader(scenario.segment(number).pages().at("entries"));
      held += reader.read_array_len().value();
    }
    EXPECT_EQ(held, keys.size()) << "every key in exactly one segment";
  }
}

}  // namespace
}  // namespace quorl
