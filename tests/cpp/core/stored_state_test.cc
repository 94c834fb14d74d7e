// The bytes a store keeps: the 32-byte version and the record of a key's
// pages.
#include "core/replication/stored_state.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testing/bytes.h"
#include "testing/replication.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::bytes_of;
using testing::concat;
using testing::fixstr;
using testing::hex;
using testing::page_map;
using testing::stamp_of;

// Copies the version into a Bytes, so that one value can be shown as hex, handed to
// decode_stored_state and compared with <, which goes byte by byte from the front.
Bytes version_bytes(const Stamp& stamp) {
  const auto version = store_version(stamp);
  return Bytes(version.begin(), version.end());
}

TEST(StoredState, OnePageIsWrittenByteForByte) {
  PageMap pages;
  pages.emplace(".", bytes({0x01}));
  const Bytes record = encode_stored_state(pages);
  // The record is an array of two: the name State, then a map whose pages field lists pairs of
  // page name and binary content. Stores keep these bytes, so a changed encoding must fail here
  // even if it still decodes.
  EXPECT_EQ(hex(record), "92 a5 53 74 61 74 65 81 a5 70 61 67 65 73 91 92 a1 2e c4 01 01");

  const Stamp stamp = stamp_of(3, testing::node_id("h:1", 9), 7);
  auto loaded = decode_stored_state(version_bytes(stamp), ByteView(record));
  ASSERT_TRUE(loaded.ok());
  // The address h:1 does not come back: the version has room for the two numbers and the 16-byte
  // incarnation only, so the loaded stamp names its node without an address.
  EXPECT_EQ(loaded.value(),
            LoadedState::state(pages, stamp_of(3, testing::node_id(std::nullopt, 9), 7)));
}

TEST(StoredState, ManyAndLongPagesComeBackInNameOrder) {
  PageMap pages;
  // Sizes run from 0 to 760 bytes, so there is an empty page and, from i = 7 (280 bytes), pages
  // too long for a one-byte length. The 70000-byte page also passes what two bytes can count, and
  // its 40-letter name passes the 31 a fixstr holds.
  for (int i = 0; i < 20; ++i) pages.emplace("field" + std::to_string(i), Bytes(i * 40, 0xab));
  pages.emplace(std::string(40, 'n'), Bytes(70000, 0x01));
  const Bytes record = encode_stored_state(pages);
  // Index 14 is where the page array starts: 1 byte for the outer array, 6 for State, 1 for the
  // map and 6 for pages. A one-byte array marker counts to 15 at most, so 21 pages need the longer
  // form.
  EXPECT_EQ(record[14], 0xdc);  // 21 pages: a 16-bit count
  auto loaded = decode_stored_state(version_bytes(Stamp{}), ByteView(record));
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded.value().pages, pages);
}

TEST(StoredState, VersionsSortAsTheirStamps) {
  // The bytes of the first number all differ, so a swapped byte order would show. The layout is 8
  // bytes, big end first, then the 16-byte incarnation, then 8 bytes for the last number.
  const Stamp stamp = stamp_of(0x0102030405060708, testing::node_id("a:1", 0x1122), 0x090a);
  EXPECT_EQ(hex(version_bytes(stamp)),
            "01 02 03 04 05 06 07 08 00 00 00 00 00 00 00 00 00 00 00 00 00 00 11 22 "
            "00 00 00 00 00 00 09 0a");
  // Each neighbour pair is decided by another part. Incarnation 5 sorts below 6 although its
  // address and last number are larger; then 1 sorts below 2 in the last number; then 256 sorts
  // above 1, which would fail with the small end first.
  const std::vector<Stamp> ordered = {stamp_of(1, testing::node_id("z:1", 5), 900),
                                      stamp_of(1, testing::node_id("a:1", 6), 1),
                                      stamp_of(1, testing::node_id("a:1", 6), 2),
                                      stamp_of(256, testing::node_id(std::nullopt, 0), 0)};
  for (size_t i = 1; i < ordered.size(); ++i) {
    EXPECT_LT(version_bytes(ordered[i - 1]), version_bytes(ordered[i]));
  }
}

TEST(StoredState, WhatALoadAnswersReads) {
  const Bytes version = version_bytes(stamp_of(2, {}, 5));
  const Bytes head = concat(bytes({0x92}), fixstr("State"));
  const Bytes one_page = concat(bytes({0x91, 0x92}), fixstr("a"), bytes({0xc4, 0x01, 'x'}));
  // An error outranks pages: when it is set, pages is not looked at. With neither set, the load
  // must report a deletion.
  struct Case {
    const char* name;
    Bytes version;
    std::optional<Bytes> state;
    std::optional<PageMap> pages;  // none: a deletion
    std::optional<PayloadError> error;
  };
  // The version's length is checked with or without a record, so 31 and 33 bytes both fail as
  // truncated. An unknown field is skipped with its whole value, here a nested array. Bytes after
  // the record are ignored, even ones that could not be decoded. When a page name comes twice the
  // later content wins, so a ends as 2.
  const std::vector<Case> cases = {
      {"a deletion", version, std::nullopt, std::nullopt, std::nullopt},
      {"a short version", Bytes(31, 0), std::nullopt, std::nullopt, PayloadError::truncated()},
      {"a long version", Bytes(33, 0), concat(head, bytes({0x80})), std::nullopt,
       PayloadError::truncated()},
      {"no pages field", version, concat(head, bytes({0x80})), PageMap{}, std::nullopt},
      {"other fields skipped", version,
       concat(head, bytes({0x83}), fixstr("x"), bytes({0x91, 0xc0}), fixstr("pages"), one_page,
              fixstr("y"), bytes({0xc3})),
       page_map({{"a", "x"}}), std::nullopt},
      {"bytes after the record", version,
       concat(head, bytes({0x81}), fixstr("pages"), one_page, bytes({0xc1, 0xff})),
       page_map({{"a", "x"}}), std::nullopt},
      {"a name that comes again", version,
       concat(head, bytes({0x81}), fixstr("pages"), bytes({0x92, 0x92}), fixstr("a"),
              bytes({0xc4, 0x01, '1', 0x92}), fixstr("a"), bytes({0xc4, 0x01, '2'})),
       page_map({{"a", "2"}}), std::nullopt},
      {"another record", version, concat(bytes({0x92}), fixstr("Stat"), bytes({0x80})),
       std::nullopt, PayloadError::out_of_range()},
      {"pages that are a map", version, concat(head, bytes({0x81}), fixstr("pages"), bytes({0x80})),
       std::nullopt, PayloadError::bad_marker(0x80)},
      {"a name that is not UTF-8", version,
       concat(head, bytes({0x81}), fixstr("pages"), bytes({0x91, 0x92, 0xa1, 0xff, 0xc4, 0x00})),
       std::nullopt, PayloadError::not_utf8()},
      {"a cut record", version, concat(head, bytes({0x81}), fixstr("pages"), bytes({0x91, 0x92})),
       std::nullopt, PayloadError::truncated()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No view at all means the store has no record, which differs from an empty one. The view
    // borrows from cases, which outlives the call.
    std::optional<ByteView> state;
    if (c.state) state = ByteView(*c.state);
    auto loaded = decode_stored_state(c.version, state);
    if (c.error) {
      ASSERT_FALSE(loaded.ok());
      EXPECT_EQ(loaded.error(), *c.error);
      continue;
    }
    ASSERT_TRUE(loaded.ok()) << payload_error_text(loaded.error());
    if (c.pages) {
      EXPECT_EQ(loaded.value(), LoadedState::state(*c.pages, stamp_of(2, {}, 5)));
    } else {
      EXPECT_EQ(loaded.value(), LoadedState::deleted(stamp_of(2, {}, 5)));
    }
  }
}

}  // namespace
}  // namespace quorl
