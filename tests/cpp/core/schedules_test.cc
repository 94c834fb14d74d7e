/*
 * Checks the schedule record in both directions. encode_schedules is held to exact MessagePack
 * bytes, and decode_schedules is given round trips and hand-built records that are valid but
 * unusual, or broken. Building records byte by byte fixes the wire form itself, not just that the
 * two functions agree. A refused record yields a PayloadError, compared by value.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/msgpack/msg_writer.h"
#include "core/actor/schedules.h"
#include "testing/bytes.h"

namespace quorl {
namespace {

using testing::bytes;
using testing::concat;
using testing::fixstr;
using testing::hex;

const PayloadError kTruncatedError = PayloadError::truncated();
const PayloadError kOutOfRangeError = PayloadError::out_of_range();

// ["Schedules", {"schedules": [entries...]}] around entries already written.
Bytes schedule_record(uint8_t entry_count, const Bytes& entries) {
  // 0x92 opens an array of 2 and 0x81 a map of 1 pair. The entry count sits in the low four bits
  // of 0x90, so it must stay at 15 or below; 16 would give 0x90 again, an empty array.
  return concat(bytes({0x92}), fixstr("Schedules"), bytes({0x81}), fixstr("schedules"),
                bytes({static_cast<uint8_t>(0x90 | entry_count)}), entries);
}

TEST(Schedules, ExactBytesOfOneEntry) {
  // The due time is 2^32, one more than 32 bits can hold, so it is written as 0xcf with eight
  // bytes. The missing every is written as nil, 0xc0, so the map still has four pairs.
  const ScheduleEntry tick{"tick", bytes({1, 2, 3}), 4294967296, std::nullopt};
  const std::optional<Bytes> record = encode_schedules(std::vector{tick});
  ASSERT_TRUE(record.has_value());
  const Bytes expected =
      schedule_record(1, concat(bytes({0x84}), fixstr("name"), fixstr("tick"), fixstr("message"),
                          bytes({0xc4, 0x03, 1, 2, 3}), fixstr("due"),
                          bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}), fixstr("every"), bytes({0xc0})));
  EXPECT_EQ(hex(*record), hex(expected));
  EXPECT_EQ(decode_schedules(*record).value(), std::vector{tick});
}

TEST(Schedules, EmptyListHasNoRecord) {
  EXPECT_EQ(encode_schedules({}), std::nullopt);
  // A record without a "schedules" key reads as no entries.
  const Bytes bare = concat(bytes({0x92}), fixstr("Schedules"), bytes({0x80}));
  EXPECT_TRUE(decode_schedules(bare).value().empty());
}

TEST(Schedules, RoundTripsInOrder) {
  // The values sit at the limits: both ends of int64 for due, the largest uint64 for every, and a
  // 300-byte message, too long for a one-byte length. An every of 0 must come back as 0 and not as
  // absent.
  const std::vector<ScheduleEntry> entries = {
      {"before 1970", bytes({0xc0}), -5'000'000, std::nullopt},
      {"every second", {}, 0, 1'000'000},
      {"last", Bytes(300, 7), std::numeric_limits<int64_t>::max(),
       std::numeric_limits<uint64_t>::max()},
      {"", bytes({1}), std::numeric_limits<int64_t>::min(), 0},
  };
  const std::optional<Bytes> record = encode_schedules(entries);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(decode_schedules(*record).value(), entries);

  // Bytes after the record are not looked at.
  const Bytes trailing = concat(*record, bytes({0xc1, 0xc1}));
  // 0xc1 is never used in MessagePack, so reading on would meet an invalid marker.
  EXPECT_EQ(decode_schedules(trailing).value(), entries);
}

TEST(Schedules, KeysInAnyOrderRepeatedAndUnknown) {
  // every first, an unknown nested key, name twice (the later wins), and a
  // second "schedules" key whose entries follow the first one's.
  const Bytes entry = concat(bytes({0x86}), fixstr("every"), bytes({0x05}), fixstr("extra"),
                             bytes({0x91, 0x81, 0xa1, 'k', 0x90}), fixstr("name"), fixstr("a"),
                             fixstr("due"), bytes({0xd0, 0x05}), fixstr("message"),
                             bytes({0xc4, 0x00}), fixstr("name"), fixstr("b"));
  const Bytes second = concat(bytes({0x83}), fixstr("name"), fixstr("c"), fixstr("message"),
                              bytes({0xc4, 0x00}), fixstr("due"), bytes({0x01}));
  const Bytes record =
      concat(bytes({0x92}), fixstr("Schedules"), bytes({0x83}), fixstr("schedules"),
             bytes({0x91}), entry, fixstr("other"), bytes({0xc3}), fixstr("schedules"),
             bytes({0x91}), second);
  // due arrives as a signed int8, 0xd0 0x05, and every as the single byte 0x05; both read as 5.
  // The second entry has no every key, which reads as absent.
  const std::vector<ScheduleEntry> expected = {{"b", {}, 5, 5}, {"c", {}, 1, std::nullopt}};
  EXPECT_EQ(decode_schedules(record).value(), expected);
}

TEST(Schedules, Refusals) {
  // An entry that lacks a required key is reported as truncated, though its bytes are complete.
  const Bytes no_due = concat(bytes({0x82}), fixstr("name"), fixstr("a"), fixstr("message"),
                              bytes({0xc4, 0x00}));
  // 0x80 followed by seven zero bytes is 2^63, one above the largest int64.
  const Bytes due_above_i64 =
      concat(bytes({0x83}), fixstr("name"), fixstr("a"), fixstr("message"), bytes({0xc4, 0x00}),
             fixstr("due"), bytes({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0}));
  // 0xff is the one-byte form of -1, and every is unsigned.
  const Bytes negative_every =
      concat(bytes({0x84}), fixstr("name"), fixstr("a"), fixstr("message"), bytes({0xc4, 0x00}),
             fixstr("due"), bytes({0x00}), fixstr("every"), bytes({0xff}));
  const Bytes name_as_bin = concat(bytes({0x81}), fixstr("name"), bytes({0xc4, 0x00}));
  // A wrong type is reported with the marker byte found. A wrong record name or element count is
  // out of range, and a header that promises more than follows, such as 0xdc with a count of 9, is
  // truncated.
  const std::pair<Bytes, PayloadError> cases[] = {
      {schedule_record(1, no_due), kTruncatedError},
      {schedule_record(1, due_above_i64), kOutOfRangeError},
      {schedule_record(1, negative_every), kOutOfRangeError},
      {schedule_record(1, name_as_bin), PayloadError::bad_marker(0xc4)},
      {schedule_record(1, bytes({0x90})), PayloadError::bad_marker(0x90)},
      {schedule_record(2, bytes({0x80})), kTruncatedError},
      {concat(bytes({0x92}), fixstr("Schedule"), bytes({0x80})), kOutOfRangeError},
      {concat(bytes({0x93}), fixstr("Schedules"), bytes({0x80, 0xc0})), kOutOfRangeError},
      {concat(bytes({0x92}), fixstr("Schedules"), bytes({0x81}), fixstr("schedules")), kTruncatedError},
      {concat(bytes({0x92}), fixstr("Schedules"), bytes({0x81}), fixstr("schedules"),
              bytes({0x80})),
       PayloadError::bad_marker(0x80)},
      {concat(bytes({0x92}), fixstr("Schedules"), bytes({0x81}), fixstr("schedules"),
              bytes({0xdc, 0x00, 0x09})),
       kTruncatedError},
      {bytes({}), kTruncatedError},
  };
  for (const auto& [record, error] : cases) {
    EXPECT_EQ(decode_schedules(record).error(), error) << hex(record);
  }
  EXPECT_EQ(payload_error_text(decode_schedules(schedule_record(1, no_due)).error()),
            "the payload ends in the middle of a value");
}

}  // namespace
}  // namespace quorl
