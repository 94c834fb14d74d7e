/*
 * Checks how pages and key entries are cut to fit a cost budget and how the pieces are put back
 * together. split_into_parts plans byte ranges from page names and sizes, parts_of cuts real
 * pages, and merge_part rebuilds them when given the parts in order. The budget yields to
 * completeness: a page or entry that cannot fit is placed whole in a part or group by itself. The
 * last test covers the choice of the latest among optional stamps.
 */
#include <gtest/gtest.h>

#include "core/replication/parts.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::node_id;
using testing::page_map;
using testing::stamp_of;

uint64_t part_cost(const Part& part) {
  uint64_t cost = 0;
  for (const Piece& piece : part) cost += piece_cost(piece);
  return cost;
}

// A piece costs its name length plus its bytes plus 16. With a budget of 100, a piece of "a"
// therefore holds at most 100 - 1 - 16 = 83 bytes, which cuts 200 bytes at 83 and 166. In the
// second case "a" costs 67, and the 33 left take 17 of overhead and 16 bytes of "b".
TEST(SplitIntoParts, CutsValuesAtTheBudget) {
  struct Case {
    const char* name;
    std::vector<PageSize> items;
    uint64_t budget;
    std::vector<Part> parts;
  };
  const std::vector<Case> cases = {
      {"one page over three parts",
       {{"a", 200}},
       100,
       {{{"a", 0, 83}}, {{"a", 83, 166}}, {{"a", 166, 200}}}},
      {"a page continues in the next part",
       {{"a", 50}, {"b", 50}},
       100,
       {{{"a", 0, 50}, {"b", 0, 16}}, {{"b", 16, 50}}}},
      {"a name too long for any part goes whole into its own part",
       {{"x", 10}, {std::string(90, 'n'), 10}, {"y", 1}},
       100,
       {{{"x", 0, 10}}, {{std::string(90, 'n'), 0, 10}}, {{"y", 0, 1}}}},
      {"an empty page takes a piece without bytes",
       {{"e", 0}, {"f", 3}},
       100,
       {{{"e", 0, 0}, {"f", 0, 3}}}},
      {"no items give one empty part", {}, 100, {{}}},
      {"a budget below one byte of data still places every page",
       {{"a", 2}, {"b", 0}},
       10,
       {{{"a", 0, 2}}, {{"b", 0, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(split_into_parts(c.items, c.budget), c.parts);
  }
  const std::vector<Part> three = split_into_parts(std::vector<PageSize>{{"a", 200}}, 100);
  EXPECT_EQ(part_cost(three[0]), 100u);
  EXPECT_EQ(part_cost(three[1]), 100u);
  // The 90-byte name alone exceeds what a budget of 100 can hold, so the page stays uncut and its
  // part costs 90 + 10 + 16 = 116.
  EXPECT_EQ(part_cost(split_into_parts(std::vector<PageSize>{{std::string(90, 'n'), 10}}, 100)[0]),
            116u);
}

TEST(PartsOf, MergingThePartsInOrderGivesThePagesBack) {
  PageMap pages = page_map({{".", std::string(300, 'v')}, {"@active", ""}, {"b", "bee"}});
  pages.emplace("z", Bytes(1000, 0xff));
  // 18 is the smallest budget that fits one byte under a one-letter name (1 + 16 + 1). "@active"
  // costs 23 even when empty, so it exceeds that budget and must still come through. At 4096 all
  // four pages fit together, at a cost of 1377.
  for (uint64_t budget : {18u, 40u, 100u, 4096u}) {
    SCOPED_TRACE(budget);
    const std::vector<PageMap> parts = parts_of(pages, budget);
    // Pages handed over to be cut make the same parts as pages copied.
    EXPECT_EQ(parts_of(PageMap(pages), budget), parts);
    // A part holds page names and bytes but no offsets, so a page that was cut is restored by
    // merging its parts in order.
    PageMap merged;
    for (const PageMap& part : parts) merge_part(merged, part);
    EXPECT_EQ(merged, pages);
  }
  EXPECT_EQ(parts_of({}, 100), std::vector<PageMap>{PageMap{}});
}

TEST(PartPages, SkipsPiecesThatDoNotLieWithinTheValue) {
  const PageMap pages = page_map({{"a", "abcdef"}});
  const Part part = {{"a", 1, 3}, {"missing", 0, 1}};
  EXPECT_EQ(part_pages(pages, part), page_map({{"a", "bc"}}));
  // A range that ends past the six bytes, or whose end lies before its start, is dropped whole
  // instead of being clamped.
  EXPECT_EQ(part_pages(pages, {{"a", 4, 7}}), PageMap{});
  EXPECT_EQ(part_pages(pages, {{"a", 3, 2}}), PageMap{});
}

TEST(TombstonePage, HoldsOnlyTheEmptyDeletedPage) {
  EXPECT_EQ(tombstone_page(), page_map({{"@deleted", ""}}));
}

KeyEntry entry_with_key(std::string key) { return KeyEntry{std::move(key), {}, {}, {}, 0, true}; }

TEST(SplitIntoGroups, PacksEntriesUnderTheBudget) {
  const std::vector<KeyEntry> three = {entry_with_key("0123456789"), entry_with_key("abcdefghij"),
                                       entry_with_key("ABCDEFGHIJ")};
  // An entry costs 1040 plus its key length and the cost of its pages. Two of these entries come
  // to exactly 2100, which still fits that budget, while 2000 leaves each alone.
  EXPECT_EQ(key_entry_cost(three[0]), 1050u);

  const std::vector<Group> singles = split_into_groups(three, 2000);
  ASSERT_EQ(singles.size(), 3u);
  for (const Group& group : singles) EXPECT_EQ(group.size(), 1u);

  const std::vector<Group> pairs = split_into_groups(three, 2100);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (Group{three[0], three[1]}));
  EXPECT_EQ(pairs[1], (Group{three[2]}));

  EXPECT_EQ(split_into_groups({}, 2000), std::vector<Group>(1));
  const std::vector<Group> oversized = split_into_groups({entry_with_key("k"), entry_with_key("l")}, 10);
  EXPECT_EQ(oversized.size(), 2u);

  KeyEntry with_pages = entry_with_key("k");
  with_pages.pages = page_map({{"ab", "xyz"}});
  EXPECT_EQ(key_entry_cost(with_pages), 1u + 1040 + 2 + 3 + 16);
}

TEST(LatestAccepted, KeepsTheFirstOfEqualOrUnorderedStamps) {
  const NodeId a = node_id("a:1", 1);
  const NodeId b = node_id("b:1", 1);
  // The round outranks the version, so round 2 version 1 beats round 1 version 9. Stamps of the
  // same round from different nodes have no order, and there the earlier element stays.
  const std::vector<std::optional<Stamp>> rounds = {stamp_of(1, a, 9), std::nullopt, stamp_of(2, a, 1)};
  EXPECT_EQ(latest_accepted(rounds), stamp_of(2, a, 1));
  const std::vector<std::optional<Stamp>> unordered = {stamp_of(3, a, 1), stamp_of(3, b, 5)};
  EXPECT_EQ(latest_accepted(unordered), stamp_of(3, a, 1));
  const std::vector<std::optional<Stamp>> versions = {stamp_of(3, a, 1), stamp_of(3, a, 5)};
  EXPECT_EQ(latest_accepted(versions), stamp_of(3, a, 5));
  EXPECT_EQ(latest_accepted(std::vector<std::optional<Stamp>>{std::nullopt}), std::nullopt);
}

}  // namespace
}  // namespace quorl
