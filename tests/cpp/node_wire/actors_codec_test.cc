/*
 * Pins the MessagePack form of actors envelopes in both directions. Small builders spell the
 * expected bytes by hand, others build the matching envelope values, and tables of cases hand the
 * two to shared checkers together with the codec's writer and reader. The accepted and refused
 * tables take the reader alone, since they hold spellings the writer does not produce. The last
 * tests compare the computed request sizes with the bytes really written. The builders on both
 * sides repeat the same actor, key, origin and default attempt, so a change to one side must be
 * made on the other.
 */
#include "node/wire/actors_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bytes.h"
#include "testing/codec_cases.h"
#include "testing/msgpack_spelling.h"
#include "testing/nodes.h"

namespace quorl {
namespace {

using testing::concat;
using testing::hex;
using testing::node_id;
namespace mp = testing::mp;

// The two ids cover both forms of a node: kOrigin has an address, while kAsker has none and so
// carries nil in its place on the wire.
const NodeId kOrigin = node_id("n1:1", 1);
const NodeId kAsker = node_id(std::nullopt, 2);

// An envelope and the command inside it share this shape: an array of two, the name and then the
// fields. The fields arrive already encoded, so a refusal case can put an array or a text where a
// map belongs.
Bytes record(std::string_view name, Bytes fields) { return mp::arr({mp::str(name), fields}); }

// The attempt is passed as bytes, not as a number, so that cases can spell values a uint32_t
// cannot hold, such as ff for -1. The default of 1 must stay equal to the default in routed().
Bytes request_map(Bytes command, Bytes attempt = mp::fix(1)) {
  // The order command, origin, attempt is part of the golden bytes. The reader takes the keys in
  // any order, but the writer is held to this one.
  return mp::map({{"command", command}, {"origin", mp::node(kOrigin)}, {"attempt", attempt}});
}

// Adds to_incarnation after the attempt, where the goldens expect it. It is a builder of its own
// because a request without a target incarnation leaves the key out instead of writing nil.
Bytes request_map_to(Bytes command, Bytes to_incarnation) {
  return mp::map({{"command", command},
                  {"origin", mp::node(kOrigin)},
                  {"attempt", mp::fix(1)},
                  {"to_incarnation", to_incarnation}});
}

// Spells a command or a Cancel, both of which open with the actor and the key. The rest follows in
// the order given.
Bytes keyed(std::string_view name, std::initializer_list<std::pair<std::string_view, Bytes>> rest) {
  // A vector of pairs, not a map, keeps the order and lets a case repeat a key: two state entries
  // give four fields, and both reach the reader.
  std::vector<std::pair<std::string_view, Bytes>> fields{{"actor", mp::str("chat:Room")},
                                                         {"key", mp::str("lobby")}};
  fields.insert(fields.end(), rest.begin(), rest.end());
  // A map of up to 15 entries has its count in the low bits of a single byte: actor, key and state
  // give 0x83. Sixteen fields would give 0x90, the marker of an empty array, so this builder must
  // stay below that.
  Bytes map{static_cast<uint8_t>(0x80 | fields.size())};
  for (const auto& [key, value] : fields) map = concat(map, mp::str(key), value);
  return record(name, map);
}

// The value that matches keyed("Deliver", ...), with the same actor and key. Without further
// arguments it is a tell: no reply target and an empty chain. The number and the sender keep their
// defaults, which numbered() replaces.
command::Deliver deliver(Bytes message, std::optional<RequestTarget> reply = std::nullopt,
                         std::vector<ChainEntry> chain = {}) {
  return {"chat:Room", "lobby", std::move(message), std::move(reply), std::move(chain)};
}

// Works on its own copy of the message, so it can wrap deliver() in a table row. A sender of
// nullopt stands for a message still coming from its origin, and its key is then left out of the
// bytes.
command::Deliver numbered(command::Deliver message, uint64_t sent, std::optional<NodeId> sender) {
  message.sent = sent;
  message.sender = std::move(sender);
  return message;
}

// Leaves the target incarnation at its default, which the goldens expect to be written as no key
// at all.
ActorsEnvelope routed(Command command, uint32_t attempt = 1) {
  return actors::Routed{RoutedRequest{std::move(command), kOrigin, attempt}};
}

// An incarnation of 0 is a real target and differs from none: the goldens expect to_incarnation
// with the value 0 here, but no such key after routed().
ActorsEnvelope routed_to(Command command, uint64_t to_incarnation) {
  return actors::Routed{RoutedRequest{std::move(command), kOrigin, 1, to_incarnation}};
}

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. On a failure the
// payload is printed as hex and the caller goes on with a default envelope, so the test is already
// marked as failed by then.
ActorsEnvelope read_ok(const Bytes& payload) {
  auto envelope = read_actors_envelope(payload);
  EXPECT_TRUE(envelope.ok()) << hex(payload);
  return envelope.ok() ? std::move(envelope).value() : ActorsEnvelope();
}

// Any change to these bytes is a change of the wire format, which nodes running the earlier form
// would meet. Each row goes through the writer and the reader, so a field that only one of them
// knows shows up here.
TEST(ActorsCodec, GoldenBytesOfEveryEnvelopeAndCommand) {
  // A negative id fits in one byte when it is small: -5 is 256 - 5 = 251, the fb in the expected
  // reply targets.
  const RequestTarget asker{kAsker, -5};
  // The two holds take the narrowest and the widest form of an unsigned number: 0 is one byte,
  // UINT64_MAX is cf and eight bytes of ff.
  const std::vector<ChainEntry> chain{{"a", "1", 0}, {"b", "2", UINT64_MAX}};
  const Bytes chain_bytes =
      mp::arr({mp::map({{"actor", mp::str("a")}, {"key", mp::str("1")}, {"hold", mp::fix(0)}}),
               mp::map({{"actor", mp::str("b")},
                        {"key", mp::str("2")},
                        {"hold", mp::raw("cf ff ff ff ff ff ff ff ff")}})});
  // The rows also fix what is left out. A missing state or reply is written as nil, but an empty
  // chain and an unset sent, sender or to_incarnation have no key. Passed writes final only when
  // it is false and unasked only when it is true. Numbers take their shortest form: attempt 300 is
  // 0x012c, so it becomes cd 01 2c.
  const testing::Golden<ActorsEnvelope> cases[] = {
      {"a start with a state", routed(command::Start{"chat:Room", "lobby", Bytes{'s'}}),
       record("Routed", request_map(keyed("Start", {{"state", mp::bin("s")}})))},
      {"a start without state", routed(command::Start{"chat:Room", "lobby", std::nullopt}),
       record("Routed", request_map(keyed("Start", {{"state", mp::nil}})))},
      {"a tell", routed(deliver({'m'})),
       record("Routed",
              request_map(keyed("Deliver", {{"message", mp::bin("m")}, {"reply", mp::nil}})))},
      {"an ask with a chain, handed back",
       actors::WrongOwner{RoutedRequest{deliver({}, asker, chain), kOrigin, 300}},
       record("WrongOwner",
              mp::map({{"routed",
                        request_map(keyed("Deliver",
                                          {{"message", mp::bin("")},
                                           {"reply", mp::arr({mp::str("ReplyTarget"),
                                                              mp::map({{"node", mp::node(kAsker)},
                                                                       {"id", mp::raw("fb")}})})},
                                           {"chain", chain_bytes}}),
                                    mp::raw("cd 01 2c"))}}))},
      {"a numbered tell from its origin", routed(numbered(deliver({'m'}), 7, std::nullopt)),
       record("Routed", request_map(keyed("Deliver", {{"message", mp::bin("m")},
                                                      {"reply", mp::nil},
                                                      {"sent", mp::fix(7)}})))},
      {"a numbered tell routed again for the node that sent it",
       routed(numbered(deliver({'m'}), UINT64_MAX, kAsker)),
       record("Routed", request_map(keyed("Deliver", {{"message", mp::bin("m")},
                                                      {"reply", mp::nil},
                                                      {"sent", mp::raw("cf ff ff ff ff ff ff ff ff")},
                                                      {"sender", mp::node(kAsker)}})))},
      {"a tell to the receiver's first incarnation", routed_to(deliver({'m'}), 0),
       record("Routed", request_map_to(keyed("Deliver", {{"message", mp::bin("m")}, {"reply", mp::nil}}),
                                       mp::fix(0)))},
      {"an ask to the receiver's widest incarnation", routed_to(deliver({}, asker), UINT64_MAX),
       record("Routed",
              request_map_to(keyed("Deliver", {{"message", mp::bin("")},
                                               {"reply", mp::arr({mp::str("ReplyTarget"),
                                                                  mp::map({{"node", mp::node(kAsker)},
                                                                           {"id", mp::raw("fb")}})})}}),
                             mp::raw("cf ff ff ff ff ff ff ff ff")))},
      {"a tell handed back by the incarnation it was sent to",
       actors::WrongOwner{RoutedRequest{deliver({'m'}), kOrigin, 1, 4}},
       record("WrongOwner",
              mp::map({{"routed", request_map_to(keyed("Deliver", {{"message", mp::bin("m")}, {"reply", mp::nil}}),
                                                 mp::fix(4))}}))},
      {"a cancel of an ask", actors::Cancel{"chat:Room", "lobby", RequestTarget{kOrigin, 7}},
       keyed("Cancel", {{"request", mp::arr({mp::str("r"), mp::str("n1:1"),
                                             mp::bin(kOrigin.incarnation), mp::fix(7)})}})},
      {"a cancel for a node without address",
       actors::Cancel{"chat:Room", "lobby", RequestTarget{kAsker, 7}},
       keyed("Cancel", {{"request", mp::arr({mp::str("r"), mp::nil, mp::bin(kAsker.incarnation),
                                             mp::fix(7)})}})},
      {"a cancel naming an entity", actors::Cancel{"chat:Room", "lobby", EntityRef{"a", "k"}},
       keyed("Cancel", {{"request", mp::arr({mp::str("e"), mp::str("a"), mp::str("k")})}})},
      {"a new owner waiting", actors::Waiting{kOrigin}, record("Waiting", mp::map({{"node", mp::node(kOrigin)}}))},
      {"a leaver that passed on what it held, two keys still handing",
       actors::Passed{kOrigin, {{"chat:Room", "lobby"}, {"chat:Room", ""}}},
       record("Passed", mp::map({{"node", mp::node(kOrigin)},
                                 {"handing", mp::arr({mp::arr({mp::str("chat:Room"), mp::str("lobby")}),
                                                      mp::arr({mp::str("chat:Room"), mp::str("")})})}}))},
      {"a part of a longer Passed", actors::Passed{kOrigin, {}, false},
       record("Passed", mp::map({{"node", mp::node(kOrigin)}, {"handing", mp::arr({})}, {"final", mp::raw("c2")}}))},
      {"a leaver's unasked Passed", actors::Passed{kOrigin, {}, true, true},
       record("Passed", mp::map({{"node", mp::node(kOrigin)}, {"handing", mp::arr({})}, {"unasked", mp::raw("c3")}}))},
      {"keys handed", actors::Handed{kAsker, {{"a:B", "k"}}},
       record("Handed", mp::map({{"node", mp::node(kAsker)},
                                 {"keys", mp::arr({mp::arr({mp::str("a:B"), mp::str("k")})})}}))},
      {"a new owner settled", actors::Settled{kOrigin}, record("Settled", mp::map({{"node", mp::node(kOrigin)}}))},
      {"asks passed on to another holder", actors::Held{kOrigin, kAsker, {7, -1}},
       record("Held", mp::map({{"node", mp::node(kOrigin)},
                               {"holder", mp::node(kAsker)},
                               {"asks", mp::arr({mp::fix(7), mp::raw("ff")})}}))},
  };
  testing::expect_goldens(cases, write_actors_envelope, read_actors_envelope);
}

// Fixes how lenient the reader is, so that fields can be added without breaking older readers:
// unknown keys are skipped at each level tried here, an absent state reads as none, and bytes
// after the envelope are ignored.
TEST(ActorsCodec, ReadsWhatWritersDoNotWrite) {
  const Bytes node = mp::node(kAsker);
  // Some rows fix less obvious rules. The name in a reply target is not checked, so "Elsewhere"
  // reads like "ReplyTarget". With a repeated key the last value wins: attempt 1 and then 3 reads
  // as 3, and a state followed by nil reads as no state. A sender equal to the origin reads as
  // none, so one message does not have two different values.
  const testing::Readable<ActorsEnvelope> cases[] = {
      {"keys in any order and unknown keys everywhere",
       record("Routed",
              mp::map({{"attempt", mp::fix(2)},
                       {"trace", mp::arr({mp::nil})},
                       {"command",
                        record("Deliver",
                               mp::map({{"chain", mp::arr({mp::map({{"hold", mp::fix(1)},
                                                                    {"x", mp::nil},
                                                                    {"key", mp::str("1")},
                                                                    {"actor", mp::str("a")}})})},
                                        {"reply", mp::arr({mp::str("Elsewhere"),
                                                           mp::map({{"id", mp::fix(9)},
                                                                    {"why", mp::yes},
                                                                    {"node", node}})})},
                                        {"message", mp::bin("m")},
                                        {"priority", mp::fix(1)},
                                        {"key", mp::str("lobby")},
                                        {"actor", mp::str("chat:Room")}}))},
                       {"origin", mp::node(kOrigin)}})),
       routed(deliver({'m'}, RequestTarget{kAsker, 9}, {{"a", "1", 1}}), 2)},
      {"a sender that is the origin is read as none",
       record("Routed", request_map(keyed("Deliver", {{"message", mp::bin("m")},
                                                      {"reply", mp::nil},
                                                      {"sent", mp::fix(3)},
                                                      {"sender", mp::node(kOrigin)}}))),
       routed(numbered(deliver({'m'}), 3, std::nullopt))},
      {"a start without a state key",
       record("Routed", request_map(record("Start", mp::map({{"key", mp::str("lobby")},
                                                             {"actor", mp::str("chat:Room")}})))),
       routed(command::Start{"chat:Room", "lobby", std::nullopt})},
      {"repeated keys replace the earlier value",
       record("Routed",
              mp::map({{"attempt", mp::fix(1)},
                       {"command", keyed("Start", {{"state", mp::bin("s")}, {"state", mp::nil}})},
                       {"origin", mp::node(kOrigin)},
                       {"attempt", mp::fix(3)}})),
       routed(command::Start{"chat:Room", "lobby", std::nullopt}, 3)},
      {"the largest attempt",
       record("Routed",
              request_map(keyed("Start", {{"state", mp::nil}}), mp::raw("ce ff ff ff ff"))),
       routed(command::Start{"chat:Room", "lobby", std::nullopt}, UINT32_MAX)},
      {"unknown keys beside routed and in a cancel",
       record("WrongOwner",
              mp::map({{"hops", mp::fix(1)},
                       {"routed", request_map(keyed("Start", {{"state", mp::nil}}))}})),
       actors::WrongOwner{
           RoutedRequest{command::Start{"chat:Room", "lobby", std::nullopt}, kOrigin, 1}}},
      {"a cancel in another order",
       record("Cancel", mp::map({{"request", mp::arr({mp::str("e"), mp::str("a"), mp::str("k")})},
                                 {"why", mp::nil},
                                 {"key", mp::str("lobby")},
                                 {"actor", mp::str("chat:Room")}})),
       actors::Cancel{"chat:Room", "lobby", EntityRef{"a", "k"}}},
      {"bytes after the envelope",
       concat(write_actors_envelope(routed(deliver({'m'}))), mp::raw("c1 c1")),
       routed(deliver({'m'}))},
      {"a Passed that says it is final, with unknown keys",
       record("Passed", mp::map({{"x", mp::nil}, {"final", mp::raw("c3")}, {"handing", mp::arr({})},
                                 {"node", mp::node(kOrigin)}, {"keys", mp::fix(1)}})),
       actors::Passed{kOrigin, {}}},
      {"a Waiting that names keys", record("Waiting", mp::map({{"node", mp::node(kOrigin)}, {"handing", mp::nil}})),
       actors::Waiting{kOrigin}},
  };
  // Only the reader is passed: writing these values again would give the golden spelling, not the
  // bytes of the rows.
  testing::expect_reads(cases, read_actors_envelope);
}

// The chain is cut at its old end, so the newest entries survive. The lengths sit on both sides of
// 16 and of 32, which would expose a cut that is off by one or that removes a fixed block instead
// of the whole excess.
TEST(ActorsCodec, KeepsTheLastSixteenEntriesOfALongerChain) {
  for (uint64_t length : {15, 16, 17, 20, 32, 33}) {
    SCOPED_TRACE(length);
    std::vector<ChainEntry> chain;
    // Key and hold both count up from 1, so each entry is distinct and the comparison notices a
    // wrong end or a wrong order.
    for (uint64_t i = 1; i <= length; ++i) chain.push_back({"a", std::to_string(i), i});
    // The chain passes through the writer and the reader, so the test holds the result of the
    // round trip and does not say which of the two cuts.
    const ActorsEnvelope read =
        read_ok(write_actors_envelope(routed(deliver({'m'}, std::nullopt, chain))));
    // A reference into read, which therefore has to be a named variable: std::get on a temporary
    // would leave kept dangling after this statement.
    const auto& kept =
        std::get<command::Deliver>(std::get<actors::Routed>(read).request.command).chain;
    // The test on length comes first because the subtraction is unsigned and would wrap for 15. A
    // length of 20 drops 4, so the entries with keys 5 to 20 remain.
    const size_t dropped = length > 16 ? length - 16 : 0;
    EXPECT_EQ(kept, std::vector<ChainEntry>(chain.begin() + dropped, chain.end()));
  }
}

// Each row expects one particular error, not just a failure. Truncated covers missing fields as
// well as missing bytes, out_of_range covers unknown names, wrong element counts and numbers
// outside their range, and a value of the wrong kind is reported with its marker byte.
TEST(ActorsCodec, RefusesMalformedEnvelopes) {
  const PayloadError truncated = PayloadError::truncated();
  const PayloadError out_of_range = PayloadError::out_of_range();
  // The byte is the first one of the offending value: 0x80 for an empty map, 0x90 for an empty
  // array, 0xa1 for a text of one character.
  const auto marker = [](uint8_t byte) { return PayloadError::bad_marker(byte); };
  // The command and the origin are valid here, so the attempt is the only thing the reader can
  // refuse.
  const auto with_attempt = [](Bytes attempt) {
    return record("Routed", request_map(keyed("Start", {{"state", mp::nil}}), std::move(attempt)));
  };
  // The actor and key come from keyed(), so a row lists just the fields that matter to its fault.
  const auto with_deliver = [](std::initializer_list<std::pair<std::string_view, Bytes>> fields) {
    return record("Routed", request_map(keyed("Deliver", fields)));
  };
  // A valid envelope to cut. Its last byte is the value of attempt, so the shortened copy ends
  // right after that key.
  const Bytes tell = write_actors_envelope(routed(deliver({'m'})));
  // The kind of error depends on the place. An attempt of 2^32 is truncated while -1 is
  // out_of_range, and three elements are out_of_range in a reply target but truncated in a
  // cancelled request. The id cf 80 and seven zero bytes is 2^63, one above INT64_MAX. The text
  // that is not UTF-8 sits under an unknown key of a Cancel that also lacks its request: skipped
  // values are still checked, and that error is the one reported.
  const testing::Refusal cases[] = {
      {"an empty payload", {}, truncated},
      {"a cut envelope", Bytes(tell.begin(), tell.end() - 1), truncated},
      {"one element", mp::arr({mp::str("Routed")}), out_of_range},
      {"an array longer than the payload", mp::raw("92 a6"), truncated},
      {"not an array", mp::map({}), marker(0x80)},
      {"an unknown envelope", record("Routing", request_map(keyed("Start", {{"state", mp::nil}}))),
       out_of_range},
      {"a request that is not a map", record("Routed", mp::arr({})), marker(0x90)},
      {"a WrongOwner without routed", record("WrongOwner", mp::map({})), truncated},
      {"a WrongOwner that is not a map", record("WrongOwner", mp::str("x")), marker(0xa1)},
      {"attempt 2^32", with_attempt(mp::raw("cf 00 00 00 01 00 00 00 00")), truncated},
      {"attempt -1", with_attempt(mp::raw("ff")), out_of_range},
      {"a negative receiver's incarnation",
       record("Routed", request_map_to(keyed("Start", {{"state", mp::nil}}), mp::raw("ff"))), out_of_range},
      {"a receiver's incarnation that is a text",
       record("Routed", request_map_to(keyed("Start", {{"state", mp::nil}}), mp::str("1"))), marker(0xa1)},
      {"no attempt",
       record("Routed", mp::map({{"command", keyed("Start", {{"state", mp::nil}})},
                                 {"origin", mp::node(kOrigin)}})),
       truncated},
      {"no origin",
       record("Routed", mp::map({{"command", keyed("Start", {{"state", mp::nil}})},
                                 {"attempt", mp::fix(1)}})),
       truncated},
      {"no command",
       record("Routed", mp::map({{"origin", mp::node(kOrigin)}, {"attempt", mp::fix(1)}})),
       truncated},
      {"an unknown command", record("Routed", request_map(keyed("Stop", {}))), out_of_range},
      {"a command without key",
       record("Routed", request_map(record("Start", mp::map({{"actor", mp::str("chat:Room")}})))),
       truncated},
      {"a deliver without message", with_deliver({{"reply", mp::nil}}), truncated},
      {"a state that is a text",
       record("Routed", request_map(keyed("Start", {{"state", mp::str("s")}}))), marker(0xa1)},
      {"a reply target of three elements",
       with_deliver({{"message", mp::bin("")},
                     {"reply", mp::arr({mp::str("ReplyTarget"), mp::map({}), mp::nil})}}),
       out_of_range},
      {"a reply target without id",
       with_deliver(
           {{"message", mp::bin("")},
            {"reply", mp::arr({mp::str("ReplyTarget"), mp::map({{"node", mp::node(kAsker)}})})}}),
       truncated},
      {"a request id above the signed range",
       with_deliver(
           {{"message", mp::bin("")},
            {"reply", mp::arr({mp::str("ReplyTarget"),
                               mp::map({{"node", mp::node(kAsker)},
                                        {"id", mp::raw("cf 80 00 00 00 00 00 00 00")}})})}}),
       out_of_range},
      {"a chain that is not an array",
       with_deliver({{"message", mp::bin("")}, {"chain", mp::map({})}}), marker(0x80)},
      {"a chain entry without hold",
       with_deliver(
           {{"message", mp::bin("")},
            {"chain", mp::arr({mp::map({{"actor", mp::str("a")}, {"key", mp::str("1")}})})}}),
       truncated},
      {"a negative hold",
       with_deliver({{"message", mp::bin("")},
                     {"chain", mp::arr({mp::map({{"actor", mp::str("a")},
                                                 {"key", mp::str("1")},
                                                 {"hold", mp::raw("ff")}})})}}),
       out_of_range},
      {"a cancel without request", keyed("Cancel", {}), truncated},
      {"a cancel without key",
       record("Cancel",
              mp::map({{"actor", mp::str("a")},
                       {"request", mp::arr({mp::str("e"), mp::str("a"), mp::str("k")})}})),
       truncated},
      {"a cancel of a request of three elements",
       keyed("Cancel",
             {{"request", mp::arr({mp::str("r"), mp::nil, mp::bin(kAsker.incarnation)})}}),
       truncated},
      {"a text that is not UTF-8", keyed("Cancel", {{"why", mp::raw("a2 c3 28")}}),
       PayloadError::not_utf8()},
      {"a mark without node", record("Settled", mp::map({})), truncated},
      {"a Passed without its keys", record("Passed", mp::map({{"node", mp::node(kOrigin)}})), truncated},
      {"a Handed without its keys", record("Handed", mp::map({{"node", mp::node(kOrigin)}})), truncated},
      {"a Held without its holder", record("Held", mp::map({{"node", mp::node(kOrigin)}, {"asks", mp::arr({})}})),
       truncated},
      {"a Held with an ask that is no number",
       record("Held", mp::map({{"node", mp::node(kOrigin)}, {"holder", mp::node(kAsker)},
                               {"asks", mp::arr({mp::str("k")})}})),
       marker(0xa1)},
      {"a key of three elements",
       record("Handed", mp::map({{"node", mp::node(kOrigin)},
                                 {"keys", mp::arr({mp::arr({mp::str("a"), mp::str("k"), mp::nil})})}})),
       out_of_range},
      {"a key that is not an array",
       record("Handed", mp::map({{"node", mp::node(kOrigin)}, {"keys", mp::arr({mp::str("k")})}})),
       marker(0xa1)},
      {"a final that is not a bool",
       record("Passed", mp::map({{"node", mp::node(kOrigin)}, {"handing", mp::arr({})}, {"final", mp::fix(0)}})),
       marker(0x00)},
  };
  testing::expect_refusals(cases, read_actors_envelope);
}

// A request is measured in its largest form: handed back as a WrongOwner at
// the widest attempt and the widest receiver's incarnation, which takes
// more than the Routed form sent first.
TEST(ActorsCodec, MeasuresARequestInItsLargestForm) {
  // The parentheses matter: they make length copies of 'm', where braces would make a string of
  // two bytes.
  const auto sized = [](size_t length) { return Bytes(length, 'm'); };
  // A vector, because the loop below adds its tells to these cases. The INT64_MIN id and the
  // UINT64_MAX hold take nine bytes each, the widest a number gets.
  std::vector<std::pair<std::string, Command>> cases = {
      {"a start without state", command::Start{"chat:Room", "lobby", std::nullopt}},
      {"a start with an empty state", command::Start{"chat:Room", "lobby", Bytes{}}},
      {"a start with 300 bytes", command::Start{"chat:Room", "lobby", sized(300)}},
      {"an ask with a chain",
       deliver(sized(10), RequestTarget{kAsker, INT64_MIN}, {{"a", "1", UINT64_MAX}})},
  };
  // The length header of a byte string takes 2 bytes up to 255, 3 up to 65535 and 5 above that, so
  // the lengths lie on both sides of each step.
  for (size_t length : {0, 255, 256, 300, 65535, 65536, 70000}) {
    cases.emplace_back("a tell of " + std::to_string(length) + " bytes", deliver(sized(length)));
  }
  for (const auto& [name, command] : cases) {
    SCOPED_TRACE(name);
    const uint64_t size = request_size(command, kOrigin);
    // Compared with bytes really written, so a field added to the writer but not to request_size
    // fails here.
    EXPECT_EQ(size,
              write_actors_envelope(actors::WrongOwner{RoutedRequest{command, kOrigin, UINT32_MAX, UINT64_MAX}})
                  .size());
    // Handing back adds 12 bytes: "WrongOwner" is 4 characters longer than "Routed", and the extra
    // map costs 1 byte for its header and 7 for the key "routed".
    EXPECT_GT(size,
              write_actors_envelope(actors::Routed{RoutedRequest{command, kOrigin, UINT32_MAX, UINT64_MAX}})
                  .size());
  }
  // The empty message already pays for a header of 2 bytes, so the sums below add only the growth
  // of the header: 3 - 2 = 1 for 300 bytes and 5 - 2 = 3 for 70000.
  const uint64_t empty = request_size(deliver({}), kOrigin);
  EXPECT_EQ(request_size(deliver(sized(300)), kOrigin), empty + 300 + 1);
  EXPECT_EQ(request_size(deliver(sized(70000)), kOrigin), empty + 70000 + 3);
}

// The bound that spares the measuring is never below the size, with every
// text and byte string at each width of its header, the widest ids and
// numbers, and a long chain.
TEST(ActorsCodec, BoundsARequestFromAbove) {
  // Texts have one step more than byte strings: a header of 1 byte up to 31, 2 up to 255, 3 up to
  // 65535 and 5 above. Length 0 covers the case where headers and fixed names are all there is.
  for (size_t length : {0, 31, 32, 255, 256, 65535, 65536}) {
    SCOPED_TRACE(length);
    const std::string text(length, 't');
    // The same text serves as the node's address, so the origin, the reply target and the sender
    // grow along with the actor and the key.
    const NodeId node{text, Incarnation{}};
    // Forty entries are more than the sixteen that survive a write and a read, so the bound is
    // also tried on a chain that gets cut.
    const std::vector<ChainEntry> chain(40, ChainEntry{text, text, UINT64_MAX});
    // The rows turn the optional parts on and off: state, reply target, chain, and number with
    // sender. One of them has an empty message beside a long chain, so the bound cannot lean on
    // the message's length.
    const Command commands[] = {
        command::Start{text, text, std::nullopt},
        command::Start{text, text, Bytes(length, 's')},
        command::Deliver{text, text, Bytes(length, 'm'), std::nullopt, {}},
        command::Deliver{text, text, Bytes(length, 'm'), RequestTarget{node, INT64_MIN}, chain},
        command::Deliver{text, text, {}, RequestTarget{kAsker, INT64_MAX}, chain},
        command::Deliver{text, text, Bytes(length, 'm'), std::nullopt, {}, UINT64_MAX, node},
    };
    for (const Command& command : commands) {
      // GE and not EQ: the bound may be too high, but a single byte too low would let a request
      // pass for smaller than it is. With node as the origin, the last command's sender equals its
      // origin.
      EXPECT_GE(request_size_bound(command, node), request_size(command, node));
      // The same commands from an origin without address, where nil takes the place of the text.
      // The last command's sender now differs from the origin.
      EXPECT_GE(request_size_bound(command, kAsker), request_size(command, kAsker));
    }
  }
}

}  // namespace
}  // namespace quorl
