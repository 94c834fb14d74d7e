/*
 * Pins down how replies are spelled in MessagePack, how they are read back and how their size is
 * told before writing. Small builders put the expected bytes together by hand, so the writer is
 * checked against bytes it did not make. The first three tests feed tables of cases to shared
 * helpers: exact bytes, odd but readable input, then input refused with a given error. The last
 * two compare the size functions with the length of real output at the lengths where MessagePack
 * headers grow.
 */
#include "node/wire/replies_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"
#include "testing/codec_cases.h"
#include "testing/msgpack_spelling.h"

namespace quorl {
namespace {

using testing::concat;
using testing::hex;
namespace mp = testing::mp;

// A record is a two-element array, its name and then a map of its fields. The same shape serves
// the outer Reply and the outcome nested in it.
Bytes reply_record(std::string_view name, Bytes fields) { return mp::arr({mp::str(name), fields}); }

// The id comes as bytes already encoded, not as a number, so a case can give it a chosen width or
// a value that is no integer at all.
Bytes reply(Bytes id, Bytes outcome) {
  return reply_record("Reply", mp::map({{"id", id}, {"outcome", outcome}}));
}

// The body shared by the outcomes that name just a key: same two fields, in the order the writer
// must put them, under a different record name.
Bytes keyed(std::string_view name) {
  return reply_record(name, mp::map({{"actor", mp::str("chat:Room")}, {"key", mp::str("lobby")}}));
}

// These bytes are what peers exchange, so a change that breaks a case here also changes what other
// nodes must read.
TEST(RepliesCodec, GoldenBytesOfEveryOutcome) {
  // The extreme ids show the widths: -5 fits the single byte fb, INT64_MIN takes d3 and eight
  // bytes, and INT64_MAX is written with the unsigned marker cf, not d3.
  const testing::Golden<Reply> cases[] = {
      {"Value",
       {7, outcome::Value{{'v'}}},
       reply(mp::fix(7), reply_record("Value", mp::map({{"data", mp::bin("v")}})))},
      {"Failed",
       {7, outcome::Failed{"chat:Room", "lobby", "ValueError", "bad"}},
       reply(mp::fix(7), reply_record("Failed", mp::map({{"actor", mp::str("chat:Room")},
                                                   {"key", mp::str("lobby")},
                                                   {"error", mp::str("ValueError")},
                                                   {"message", mp::str("bad")}})))},
      {"Missing", {7, outcome_missing("chat:Room", "lobby")}, reply(mp::fix(7), keyed("Missing"))},
      {"Full", {7, outcome_full("chat:Room", "lobby")}, reply(mp::fix(7), keyed("Full"))},
      {"Unreached",
       {7, outcome_unreached("chat:Room", "lobby")},
       reply(mp::fix(7), keyed("Unreached"))},
      // Only a reason that is known goes on the wire: a peer that reads no
      // reason skips the field.
      {"Unreached with its reason",
       {7, outcome::Unreached{"chat:Room", "lobby", "the owner left"}},
       reply(mp::fix(7),
             reply_record("Unreached", mp::map({{"actor", mp::str("chat:Room")},
                                                {"key", mp::str("lobby")},
                                                {"reason", mp::str("the owner left")}})))},
      // How far the message got, when it went out; an older peer skips it.
      {"Unreached once the body took the message",
       {7, outcome::Unreached{"chat:Room", "lobby", "no quorum", outcome::Reach::kTaken}},
       reply(mp::fix(7),
             reply_record("Unreached", mp::map({{"actor", mp::str("chat:Room")},
                                                {"key", mp::str("lobby")},
                                                {"reason", mp::str("no quorum")},
                                                {"reach", mp::fix(2)}})))},
      {"Unknown", {7, outcome_unknown("chat:Room", "lobby")}, reply(mp::fix(7), keyed("Unknown"))},
      {"TooLarge",
       {7, outcome::TooLarge{"too big"}},
       reply(mp::fix(7), reply_record("TooLarge", mp::map({{"message", mp::str("too big")}})))},
      {"Cycle",
       {7, outcome::Cycle{"a cycle"}},
       reply(mp::fix(7), reply_record("Cycle", mp::map({{"message", mp::str("a cycle")}})))},
      {"a negative id",
       {-5, outcome::Value{}},
       reply(mp::raw("fb"), reply_record("Value", mp::map({{"data", mp::bin("")}})))},
      {"the smallest id",
       {INT64_MIN, outcome::Value{}},
       reply(mp::raw("d3 80 00 00 00 00 00 00 00"),
             reply_record("Value", mp::map({{"data", mp::bin("")}})))},
      {"the largest id",
       {INT64_MAX, outcome::Value{}},
       reply(mp::raw("cf 7f ff ff ff ff ff ff ff"),
             reply_record("Value", mp::map({{"data", mp::bin("")}})))},
  };
  testing::expect_goldens(cases, write_reply, read_reply);
  // reply_size must give the exact length for the same id and outcome, so a field added to the
  // writer has to be added to the measuring too.
  for (const auto& golden : cases) {
    EXPECT_EQ(reply_size(golden.message.id, golden.message.outcome), golden.bytes.size())
        << golden.name;
  }
}

// Keys in any order, unknown keys, and fields an outcome lacks (read as
// empty) or does not use (ignored).
TEST(RepliesCodec, ReadsWhatWritersDoNotWrite) {
  // These are checked in the reading direction alone, since writing the message again would not
  // give the same bytes. Of a repeated key the last one counts: ids 1 and then 4 read as 4.
  const testing::Readable<Reply> cases[] = {
      {"the outcome first, without fields",
       reply_record("Reply", mp::map({{"outcome", reply_record("Missing", mp::map({}))}, {"id", mp::fix(7)}})),
       {7, outcome_missing("", "")}},
      {"unknown keys and fields the outcome does not use",
       reply_record("Reply",
              mp::map({{"via", mp::nil},
                       {"id", mp::fix(1)},
                       {"outcome", reply_record("Full", mp::map({{"data", mp::bin("x")},
                                                           {"key", mp::str("k")},
                                                           {"extra", mp::arr({mp::nil})}}))}})),
       {1, outcome_full("", "k")}},
      {"a value without data",
       reply(mp::fix(2), reply_record("Value", mp::map({}))),
       {2, outcome::Value{}}},
      {"a failure with its message only",
       reply(mp::fix(2), reply_record("Failed", mp::map({{"message", mp::str("m")}}))),
       {2, outcome::Failed{"", "", "", "m"}}},
      {"a repeated id",
       reply_record("Reply",
              mp::map({{"id", mp::fix(1)}, {"outcome", keyed("Unknown")}, {"id", mp::fix(4)}})),
       {4, outcome_unknown("chat:Room", "lobby")}},
      {"a reach newer than this reader: the message went out",
       reply(mp::fix(5), reply_record("Unreached", mp::map({{"reach", mp::fix(9)}}))),
       {5, outcome::Unreached{"", "", "", outcome::Reach::kUnanswered}}},
      {"trailing bytes",
       concat(reply(mp::fix(3), keyed("Unreached")), mp::raw("c1")),
       {3, outcome_unreached("chat:Room", "lobby")}},
  };
  testing::expect_reads(cases, read_reply);
}

// The kind of error matters as much as the refusal. A required field that is absent counts as
// truncated, a wrong shape or name as out of range, and a value of the wrong type as a bad marker.
TEST(RepliesCodec, RefusesMalformedReplies) {
  const PayloadError truncated = PayloadError::truncated();
  const PayloadError out_of_range = PayloadError::out_of_range();
  // A well-formed reply, from which one case drops the last byte to get a cut one.
  const Bytes value = write_reply({1, outcome::Value{{'v'}}});
  // bad_marker carries the first byte of the offending value: a1 starts a text of one byte and 80
  // is an empty map. The id cf 80 00 and so on is 2^63, one more than INT64_MAX.
  const testing::Refusal cases[] = {
      {"an empty payload", {}, truncated},
      {"a cut reply", Bytes(value.begin(), value.end() - 1), truncated},
      {"three elements", mp::arr({mp::str("Reply"), mp::map({}), mp::nil}), out_of_range},
      {"another reply_record",
       reply_record("Request", mp::map({{"id", mp::fix(1)}, {"outcome", keyed("Full")}})), out_of_range},
      {"no outcome", reply_record("Reply", mp::map({{"id", mp::fix(1)}})), truncated},
      {"no id", reply_record("Reply", mp::map({{"outcome", keyed("Full")}})), truncated},
      {"an unknown outcome", reply(mp::fix(1), keyed("Lost")), out_of_range},
      {"an id above the signed range", reply(mp::raw("cf 80 00 00 00 00 00 00 00"), keyed("Full")),
       out_of_range},
      {"an id that is a text", reply(mp::str("1"), keyed("Full")), PayloadError::bad_marker(0xa1)},
      {"an outcome that is not a reply_record", reply(mp::fix(1), mp::map({})),
       PayloadError::bad_marker(0x80)},
      {"data that is a text", reply(mp::fix(1), reply_record("Value", mp::map({{"data", mp::str("v")}}))),
       PayloadError::bad_marker(0xa1)},
      {"an actor that is not UTF-8",
       reply(mp::fix(1), reply_record("Full", mp::map({{"actor", mp::raw("a1 80")}}))),
       PayloadError::not_utf8()},
  };
  testing::expect_refusals(cases, read_reply);
}

// The data of a Value is measured by its length, with its bin header's growth.
TEST(RepliesCodec, MeasuresAValueByItsLength) {
  // With no data the bin header is already there, two bytes long, so the differences below count
  // the data plus the growth of that header.
  const uint64_t empty = reply_size(7, outcome::Value{});
  // 255 and 65535 are the last lengths that fit a one-byte and a two-byte length field; the value
  // after each needs the next wider header.
  for (size_t length : {0, 255, 256, 65535, 65536, 100000}) {
    SCOPED_TRACE(length);
    const Reply reply{7, outcome::Value{Bytes(length, 'v')}};
    EXPECT_EQ(reply_size(reply.id, reply.outcome), write_reply(reply).size());
  }
  // The header takes 2 bytes up to 255, 3 up to 65535 and 5 beyond. So 256 bytes add 256 + 1 =
  // 257, and 65536 bytes add 65536 + 3 = 65539.
  EXPECT_EQ(reply_size(7, outcome::Value{Bytes(255)}), empty + 255);
  EXPECT_EQ(reply_size(7, outcome::Value{Bytes(256)}), empty + 257);
  EXPECT_EQ(reply_size(7, outcome::Value{Bytes(65536)}), empty + 65539);
}

// The bound that spares the measuring is never below the size, for every
// outcome with each text and byte string at each width of its header.
TEST(RepliesCodec, BoundsAReplyFromAbove) {
  // Texts have one more step than byte strings: up to 31 bytes the length sits in the marker
  // itself, and from 32 on it takes a byte of its own.
  for (size_t length : {0, 31, 32, 255, 256, 65535, 65536}) {
    SCOPED_TRACE(length);
    const std::string t(length, 't');
    const Outcome outcomes[] = {
        outcome::Value{Bytes(length, 'v')}, outcome::Failed{t, t, t, t},
        outcome::Missing{t, t},             outcome::Full{t, t},
        outcome::Unreached{t, t, t},        outcome::Unknown{t, t},
        outcome::TooLarge{t},               outcome::Cycle{t},
    };
    for (const Outcome& outcome : outcomes) {
      // The bound is not told the id, so it has to allow for the widest: 0 takes one byte, the two
      // extremes nine each.
      for (int64_t id : {int64_t{0}, INT64_MIN, INT64_MAX}) {
        EXPECT_GE(reply_size_bound(outcome), reply_size(id, outcome));
      }
    }
  }
}

}  // namespace
}  // namespace quorl
