/*
 * Checks the wire form of replication messages: requests to replicas, their answers, and the
 * messages that hand ranges of keys over. Expected bytes are spelled with the mp helpers, apart
 * from the writer, and replication_record() wraps a field map with its message name. The golden
 * table ties values to exact bytes in both directions, and two tests cover key lists: entries
 * written one by one, and stamps that repeat between neighbours. The last two tests fix the border
 * between odd input that is read and input that is refused, with the error for each refusal.
 */
#include "node/wire/replication_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "node/wire/replication_fields.h"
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

// One node has an address and the other has none, so messages that carry a node are tested with
// both forms. The constants below are built from earlier ones, kEpoch from kOwner and kStamp from
// kEpoch, and are initialized in the order they are written. Moving one above its source would
// copy an object that is not yet constructed.
const NodeId kOwner = node_id("n1:1", 1);
const NodeId kReplica = node_id(std::nullopt, 2);
const Epoch kEpoch{5, kOwner};
const Stamp kStamp{kEpoch, 3};
// The two pages differ in name, content and length, so a reader that mixed them up would be
// caught. They are listed in name order, the order in which pages are written.
const PageMap kPages{{"a", {'x'}}, {"b", {'y', 'z'}}};

// These bytes repeat kEpoch, kStamp and kPages by hand, so a change to one of those values must be
// made here as well. They are bare maps: where an epoch or a stamp is optional, the cases wrap it
// in an array with its type name.
const Bytes kEpochBytes = mp::map({{"round", mp::fix(5)}, {"node", mp::node(kOwner)}});
const Bytes kStampBytes = mp::map({{"epoch", kEpochBytes}, {"version", mp::fix(3)}});
const Bytes kPagesBytes =
    mp::arr({mp::arr({mp::str("a"), mp::bin("x")}), mp::arr({mp::str("b"), mp::bin("yz")})});

// Nothing checks that the fields belong to the name, which lets the later tests send unknown
// names, missing fields and values of the wrong type.
Bytes replication_record(std::string_view name, Bytes fields) { return mp::arr({mp::str(name), fields}); }

// A failed read is recorded with the payload in hex, and the caller then gets a default message
// and carries on. An ASSERT cannot be used here, because it returns from the function without a
// value and this one has to return a message.
ReplicationMessage read_message_ok(const Bytes& payload) {
  auto message = read_replication_message(payload);
  EXPECT_TRUE(message.ok()) << hex(payload);
  return message.ok() ? std::move(message).value() : ReplicationMessage();
}

// Every message, written whole in its fixed field order, and read back.
TEST(ReplicationCodec, GoldenBytesOfEveryMessage) {
  // This entry has all its optional parts and the next one has none, so together they show both
  // spellings of an optional field: a pair of type name and map, or nil.
  const KeyEntry full_entry{"k1", kStamp, kEpoch, kPages, 0, true};
  const Bytes full_entry_bytes = mp::map({{"key", mp::str("k1")},
                                          {"accepted", mp::arr({mp::str("Stamp"), kStampBytes})},
                                          {"promised", mp::arr({mp::str("Epoch"), kEpochBytes})},
                                          {"pages", kPagesBytes},
                                          {"part", mp::fix(0)},
                                          {"final", mp::yes}});
  const KeyEntry bare_entry{"k2", std::nullopt, std::nullopt, {}, 3, false};
  // An absent stamp or promise is still written, as nil, and an empty page list as an empty array.
  // The entry keeps its six keys whatever it holds; leaving one out would still read back, but
  // would no longer match these bytes.
  const Bytes bare_entry_bytes = mp::map({{"key", mp::str("k2")},
                                          {"accepted", mp::nil},
                                          {"promised", mp::nil},
                                          {"pages", mp::arr({})},
                                          {"part", mp::fix(3)},
                                          {"final", mp::no}});
  // Values that outgrow one byte show how the writer picks the shortest form: 300 becomes 0xcd 01
  // 2c, 70000 becomes 0xce 00 01 11 70, and UINT64_MAX takes 0xcf and eight bytes. The second
  // range of PullRange starts at UINT64_MAX and ends at 0, so a start above the end must pass
  // through unchanged. Rejected carries its promised epoch as a bare map, while a key entry wraps
  // the same field with the name Epoch, because only there may it be absent.
  const testing::Golden<ReplicationMessage> cases[] = {
      {"Prepare", ReplicaRequest(Prepare{"t", "k", kEpoch}),
       replication_record("Prepare",
              mp::map({{"actor", mp::str("t")}, {"key", mp::str("k")}, {"epoch", kEpochBytes}}))},
      {"Accept", ReplicaRequest(Accept{"t", "k", kStamp, kStamp, 1, true, kPages, {"c"}}),
       replication_record("Accept", mp::map({{"actor", mp::str("t")},
                                 {"key", mp::str("k")},
                                 {"stamp", kStampBytes},
                                 {"base", mp::arr({mp::str("Stamp"), kStampBytes})},
                                 {"part", mp::fix(1)},
                                 {"final", mp::yes},
                                 {"pages", kPagesBytes},
                                 {"dropped", mp::arr({mp::str("c")})}}))},
      {"Accept without base",
       ReplicaRequest(Accept{"t", "k", kStamp, std::nullopt, 0, false, {}, {}}),
       replication_record("Accept", mp::map({{"actor", mp::str("t")},
                                 {"key", mp::str("k")},
                                 {"stamp", kStampBytes},
                                 {"base", mp::nil},
                                 {"part", mp::fix(0)},
                                 {"final", mp::no},
                                 {"pages", mp::arr({})},
                                 {"dropped", mp::arr({})}}))},
      {"FetchPages", ReplicaRequest(FetchPages{"t", "k", kEpoch, {"a", "b"}, 300}),
       replication_record("FetchPages", mp::map({{"actor", mp::str("t")},
                                     {"key", mp::str("k")},
                                     {"epoch", kEpochBytes},
                                     {"names", mp::arr({mp::str("a"), mp::str("b")})},
                                     {"part", mp::raw("cd 01 2c")}}))},
      {"Bury", ReplicaRequest(Bury{"t", "k", kStamp, kReplica}),
       replication_record("Bury", mp::map({{"actor", mp::str("t")},
                               {"key", mp::str("k")},
                               {"stamp", kStampBytes},
                               {"node", mp::node(kReplica)}}))},
      {"Promise",
       ReplicaAnswer(
           Promise{"t", "k", kEpoch, kReplica, kStamp, {{"a", 1}, {"b", 70000}}, kPages, true}),
       replication_record("Promise",
              mp::map({{"actor", mp::str("t")},
                       {"key", mp::str("k")},
                       {"epoch", kEpochBytes},
                       {"replica", mp::node(kReplica)},
                       {"accepted", mp::arr({mp::str("Stamp"), kStampBytes})},
                       {"sizes", mp::arr({mp::arr({mp::str("a"), mp::fix(1)}),
                                          mp::arr({mp::str("b"), mp::raw("ce 00 01 11 70")})})},
                       {"pages", kPagesBytes},
                       {"receiving", mp::yes}}))},
      // A promise that owes other owners' leases lists them last; without
      // any it is written as a node that keeps no leases writes it.
      {"Promise with leases",
       ReplicaAnswer(Promise{"t", "k", kEpoch, kReplica, std::nullopt, {}, {}, false,
                             {{kOwner, 1'250'000'000}, {kReplica, 7}}}),
       replication_record("Promise",
              mp::map({{"actor", mp::str("t")},
                       {"key", mp::str("k")},
                       {"epoch", kEpochBytes},
                       {"replica", mp::node(kReplica)},
                       {"accepted", mp::nil},
                       {"sizes", mp::arr({})},
                       {"pages", mp::arr({})},
                       {"receiving", mp::no},
                       {"leases", mp::arr({mp::map({{"holder", mp::node(kOwner)},
                                                    {"wait", mp::raw("ce 4a 81 7c 80")}}),
                                           mp::map({{"holder", mp::node(kReplica)},
                                                    {"wait", mp::fix(7)}})})}}))},
      {"Rejected", ReplicaAnswer(Rejected{"t", "k", kReplica, kEpoch}),
       replication_record("Rejected", mp::map({{"actor", mp::str("t")},
                                   {"key", mp::str("k")},
                                   {"replica", mp::node(kReplica)},
                                   {"promised", kEpochBytes}}))},
      {"Pages", ReplicaAnswer(Pages{"t", "k", kEpoch, std::nullopt, 2, true, kPages}),
       replication_record("Pages", mp::map({{"actor", mp::str("t")},
                                {"key", mp::str("k")},
                                {"epoch", kEpochBytes},
                                {"accepted", mp::nil},
                                {"part", mp::fix(2)},
                                {"final", mp::yes},
                                {"pages", kPagesBytes}}))},
      {"Accepted", ReplicaAnswer(Accepted{"t", "k", kStamp, kReplica, false}),
       replication_record("Accepted", mp::map({{"actor", mp::str("t")},
                                   {"key", mp::str("k")},
                                   {"stamp", kStampBytes},
                                   {"replica", mp::node(kReplica)},
                                   {"receiving", mp::no}}))},
      {"NeedFull", ReplicaAnswer(NeedFull{"t", "k", kStamp, kReplica}),
       replication_record("NeedFull", mp::map({{"actor", mp::str("t")},
                                   {"key", mp::str("k")},
                                   {"stamp", kStampBytes},
                                   {"replica", mp::node(kReplica)}}))},
      {"Buried", ReplicaAnswer(Buried{"t", "k", kStamp, kReplica, true}),
       replication_record("Buried", mp::map({{"actor", mp::str("t")},
                                 {"key", mp::str("k")},
                                 {"stamp", kStampBytes},
                                 {"replica", mp::node(kReplica)},
                                 {"receiving", mp::yes}}))},
      {"PullRange", HandoffMessage(PullRange{"t", kOwner, 7, {{1, 2}, {UINT64_MAX, 0}}, std::nullopt}),
       replication_record(
           "PullRange",
           mp::map({{"actor", mp::str("t")},
                    {"node", mp::node(kOwner)},
                    {"transfer", mp::fix(7)},
                    {"ranges", mp::arr({mp::map({{"start", mp::fix(1)}, {"end", mp::fix(2)}}),
                                        mp::map({{"start", mp::raw("cf ff ff ff ff ff ff ff ff")},
                                                 {"end", mp::fix(0)}})})},
                    {"after", mp::nil}}))},
      {"PullRange after a key", HandoffMessage(PullRange{"t", kOwner, 7, {}, "k"}),
       replication_record("PullRange", mp::map({{"actor", mp::str("t")},
                                                {"node", mp::node(kOwner)},
                                                {"transfer", mp::fix(7)},
                                                {"ranges", mp::arr({})},
                                                {"after", mp::str("k")}}))},
      {"RangeKeys", HandoffMessage(RangeKeys{"t", kReplica, 7, 9, 1, true, false, {full_entry}}),
       replication_record("RangeKeys", mp::map({{"actor", mp::str("t")},
                                    {"replica", mp::node(kReplica)},
                                    {"transfer", mp::fix(7)},
                                    {"stream", mp::fix(9)},
                                    {"part", mp::fix(1)},
                                    {"final", mp::yes},
                                    {"receiving", mp::no},
                                    {"keys", mp::arr({full_entry_bytes})}}))},
      {"HandKeys", HandoffMessage(HandKeys{"t", kOwner, 9, 0, false, {bare_entry, full_entry}}),
       replication_record("HandKeys", mp::map({{"actor", mp::str("t")},
                                   {"node", mp::node(kOwner)},
                                   {"stream", mp::fix(9)},
                                   {"part", mp::fix(0)},
                                   {"final", mp::no},
                                   {"keys", mp::arr({bare_entry_bytes, full_entry_bytes})}}))},
      {"TookKeys", HandoffMessage(TookKeys{"t", kReplica, {"k1", "k2"}, 9}),
       replication_record("TookKeys", mp::map({{"actor", mp::str("t")},
                                   {"replica", mp::node(kReplica)},
                                   {"keys", mp::arr({mp::str("k1"), mp::str("k2")})},
                                   {"stream", mp::fix(9)}}))},
  };
  testing::expect_goldens(cases, write_replication_message, read_replication_message);
  // A sender's one writer, cleared between messages, writes the same bytes,
  // a shorter message after a longer one too.
  MsgWriter reused;
  // Going backwards puts the messages in another order than the table's, so the writer meets
  // different neighbours and sizes, ending with the short Prepare.
  for (auto golden = std::rbegin(cases); golden != std::rend(cases); ++golden) {
    // The append call adds to what the writer holds, so without this clear the view would begin
    // with the bytes of the message before.
    reused.clear();
    append_replication_message(reused, golden->message);
    EXPECT_EQ(hex(reused.view()), hex(golden->bytes)) << golden->name;
  }
}

// What readers accept beyond what writers write: fields in any order,
// unknown keys, missing fields with defaults, repeated keys, and more.
// A stream writes its parts from entries it wrote one by one: the bytes
// are those of the message that holds the same entries, with an empty
// list and on both sides of the list header's first change of size.
TEST(ReplicationCodec, AKeysMessageOfEntriesWrittenApartIsTheWholeMessage) {
  // A list of up to 15 elements has a one-byte header, 0x9f for 15, while 16 needs three bytes,
  // 0xdc 00 10. An implementation that reserved a fixed room for the header would fail on one side
  // or the other.
  for (const size_t count : {0, 1, 15, 16}) {
    SCOPED_TRACE(count);
    std::vector<KeyEntry> entries;
    MsgWriter written;
    // The remainders vary the fields independently of one another. Entry 0 has no stamp, a
    // promise, no pages and part 0; entry 3 has neither stamp nor promise, but has pages, part 3
    // and the final flag; entry 4 has both stamp and promise, with pages and part 0.
    for (size_t i = 0; i < count; ++i) {
      KeyEntry entry{"k" + std::to_string(i), i % 3 == 0 ? std::nullopt : std::optional(kStamp),
                     i % 2 == 0 ? std::optional(kEpoch) : std::nullopt, i % 5 == 0 ? PageMap{} : kPages,
                     static_cast<uint32_t>(i % 4), i % 4 == 3};
      // The entry's fields are encoded before the entry is moved into the list below; the other
      // way round they would be read from a moved-from object. Both collections grow in the same
      // order, which the byte comparison relies on.
      write_key_entry(written, entry.key, entry.accepted, entry.promised, entry.pages, entry.part, entry.final);
      entries.push_back(std::move(entry));
    }
    const RangeKeys range{"m:Account", kReplica, 7, 9, 2, true, true, {}};
    const HandKeys hand{"m:Account", kOwner, 9, 4, false, {}};
    // The head is taken by value because the body changes it: its key list starts empty and is
    // filled after the first encoding.
    for (HandoffMessage head : {HandoffMessage(range), HandoffMessage(hand)}) {
      // At this point the head's own list is still empty, so the entries in these bytes can only
      // come from the writer's view, and the count has to be passed along because the view does
      // not show how many entries it holds.
      const Bytes apart = write_handoff_with_entries(head, static_cast<uint32_t>(count), written.view());
      std::visit([&](auto& message) {
        // std::visit compiles this lambda for all the handoff types, also for those where the
        // assignment has no meaning: PullRange has no key list, and the keys of TookKeys are
        // texts. The requires test drops the assignment for them; without it the code would not
        // compile.
        if constexpr (requires { message.keys = entries; }) message.keys = entries;
      }, head);
      // The head now holds the entries itself, and the ordinary writer must produce the same bytes
      // from it. A receiver therefore cannot tell which of the two ways a part was written.
      EXPECT_EQ(apart, write_replication_message(ReplicationMessage(head)));
    }
  }
}

// The keys of a part mostly repeat the stamp and promise of the key
// before, which the reader copies in place of reading them again: each key
// must still come back with its own, whether it repeats, differs only in
// its last byte, is absent, or returns to an earlier one.
TEST(ReplicationCodec, EachKeyOfAPartReadsBackWithItsOwnStampAndPromise) {
  // These three differ from kStamp and kEpoch in a single place. next_version changes only the
  // version, 3 to 4, which is the last byte of the encoded stamp; other_node keeps round and
  // version but names another node; later changes only the round, 5 to 6. A comparison that
  // skipped any of these places would take the value for a repeat and hand back the old one.
  const Stamp next_version{kEpoch, 4};
  const Stamp other_node{{5, kReplica}, 3};
  const Epoch later{6, kOwner};
  // Order matters, since what is tested is the step from one row to the next. Row 1 repeats both
  // fields; row 2 changes the stamp alone and row 3 the promise alone. Rows 4 and 5 drop the stamp
  // and then the promise, and row 6 brings the stamp back after two rows without it, so an absent
  // value must neither be filled from the row before nor spoil a later one. Rows 7 and 8 go to
  // another node's stamp and back again.
  const std::vector<std::pair<std::optional<Stamp>, std::optional<Epoch>>> fields = {
      {kStamp, kEpoch},       {kStamp, kEpoch},       {next_version, kEpoch},   {next_version, later},
      {std::nullopt, later},  {std::nullopt, std::nullopt}, {kStamp, std::nullopt}, {other_node, kEpoch},
      {kStamp, kEpoch},       {kStamp, later},
  };
  RangeKeys range{"m:Account", kReplica, 7, 9, 0, true, false, {}};
  for (size_t i = 0; i < fields.size(); ++i) {
    // Pages, part and final are the same for all the keys, so apart from the name only the stamp
    // and the promise can make two entries differ.
    range.keys.push_back({"k" + std::to_string(i), fields[i].first, fields[i].second, kPages, 0, true});
  }
  // The result is kept in a named variable because the two pointers taken below point into it, and
  // they would dangle if it were a temporary.
  const ReplicationMessage read = read_message_ok(write_replication_message(ReplicationMessage(HandoffMessage(range))));
  const auto* handoff = std::get_if<HandoffMessage>(&read);
  // Both pointer checks must stop the test. If the read failed, read_message_ok gives a default
  // message, which need not hold a handoff, and the code below would follow a null pointer.
  ASSERT_NE(handoff, nullptr);
  const auto* keys = std::get_if<RangeKeys>(handoff);
  ASSERT_NE(keys, nullptr);
  // Comparing the whole lists covers the number and order of keys as well as their fields.
  EXPECT_EQ(keys->keys, range.keys);
}

// Fixes what the reader fills in by itself: a missing text is empty, a number is 0, a flag is
// false, an optional is absent and a list is empty. That holds only for fields a message can do
// without; the stamp, epoch or node it needs is present in all these cases, and the next test
// shows the refusals without it.
TEST(ReplicationCodec, ReadsWhatWritersDoNotWrite) {
  // A repeated key replaces the earlier value entirely, so a base followed by nil ends up absent.
  // The type name beside an optional value is not compared, as Other and ? show. The near misses
  // include names of the same length (stamq, Part, kez, dropper) and longer ones (finale, actors),
  // so a match by length, by prefix or without regard to case would set a wrong field. Pairs for
  // pages and sizes may carry extra elements, which are skipped, and of two pages named b the
  // later one, yz, is kept.
  const testing::Readable<ReplicationMessage> cases[] = {
      {"Accept without base, fields in another order",
       replication_record("Accept",
              mp::map({{"stamp", kStampBytes}, {"key", mp::str("k")}, {"actor", mp::str("t")}})),
       ReplicaRequest(Accept{"t", "k", kStamp, std::nullopt, 0, false, {}, {}})},
      {"a base under any name",
       replication_record("Accept", mp::map({{"stamp", kStampBytes},
                                 {"base", mp::arr({mp::str("Other"), kStampBytes})}})),
       ReplicaRequest(Accept{"", "", kStamp, kStamp, 0, false, {}, {}})},
      {"a repeated base replaces the earlier one",
       replication_record("Accept", mp::map({{"base", mp::arr({mp::str("Stamp"), kStampBytes})},
                                 {"stamp", kStampBytes},
                                 {"base", mp::nil}})),
       ReplicaRequest(Accept{"", "", kStamp, std::nullopt, 0, false, {}, {}})},
      {"Promise with its required fields only",
       replication_record("Promise", mp::map({{"replica", mp::node(kReplica)}, {"epoch", kEpochBytes}})),
       ReplicaAnswer(Promise{"", "", kEpoch, kReplica, std::nullopt, {}, {}, false})},
      {"a lease without its wait, and one with unknown keys",
       replication_record("Promise",
              mp::map({{"replica", mp::node(kReplica)},
                       {"epoch", kEpochBytes},
                       {"leases", mp::arr({mp::map({{"holder", mp::node(kOwner)}}),
                                           mp::map({{"x", mp::nil}, {"wait", mp::fix(9)},
                                                    {"holder", mp::node(kReplica)}})})}})),
       ReplicaAnswer(
           Promise{"", "", kEpoch, kReplica, std::nullopt, {}, {}, false, {{kOwner, 0}, {kReplica, 9}}})},
      {"unknown keys and fields the message does not use",
       replication_record("Prepare", mp::map({{"epoch", kEpochBytes},
                                  {"later", mp::map({{"x", mp::arr({mp::nil})}})},
                                  {"stamp", kStampBytes},
                                  {"keys", mp::arr({})}})),
       ReplicaRequest(Prepare{"", "", kEpoch})},
      {"names one letter off a field's are unknown",
       replication_record("Accept", mp::map({{"stamp", kStampBytes},
                                 {"stamq", mp::str("x")},
                                 {"Part", mp::fix(3)},
                                 {"finale", mp::yes},
                                 {"actors", mp::str("t")},
                                 {"kez", mp::str("k")},
                                 {"dropper", mp::arr({mp::str("p")})}})),
       ReplicaRequest(Accept{"", "", kStamp, std::nullopt, 0, false, {}, {}})},
      {"an epoch and a stamp with unknown keys and fields in any order",
       replication_record("Accepted",
              mp::map({{"replica", mp::node(kReplica)},
                       {"stamp", mp::map({{"version", mp::fix(3)},
                                          {"extra", mp::yes},
                                          {"epoch", mp::map({{"node", mp::node(kOwner)},
                                                             {"x", mp::nil},
                                                             {"round", mp::fix(5)}})}})}})),
       ReplicaAnswer(Accepted{"", "", kStamp, kReplica, false})},
      {"pages named b, a, b: sorted, the last b kept",
       replication_record("Pages", mp::map({{"epoch", kEpochBytes},
                                {"pages", mp::arr({mp::arr({mp::str("b"), mp::bin("1")}),
                                                   mp::arr({mp::str("a"), mp::bin("x")}),
                                                   mp::arr({mp::str("b"), mp::bin("yz")})})}})),
       ReplicaAnswer(Pages{"", "", kEpoch, std::nullopt, 0, false, kPages})},
      {"pairs of pages and sizes with extra elements",
       replication_record("Promise",
              mp::map({{"epoch", kEpochBytes},
                       {"replica", mp::node(kReplica)},
                       {"sizes", mp::arr({mp::arr({mp::str("a"), mp::fix(1), mp::arr({mp::nil})}),
                                          mp::arr({mp::str("b"), mp::fix(2)})})},
                       {"pages",
                        mp::arr({mp::arr({mp::str("a"), mp::bin("x"), mp::map({{"q", mp::nil}})}),
                                 mp::arr({mp::str("b"), mp::bin("yz"), mp::nil, mp::nil})})}})),
       ReplicaAnswer(
           Promise{"", "", kEpoch, kReplica, std::nullopt, {{"a", 1}, {"b", 2}}, kPages, false})},
      {"the largest part",
       replication_record("Accept", mp::map({{"stamp", kStampBytes}, {"part", mp::raw("ce ff ff ff ff")}})),
       ReplicaRequest(Accept{"", "", kStamp, std::nullopt, UINT32_MAX, false, {}, {}})},
      {"ranges with extra keys",
       replication_record("PullRange", mp::map({{"node", mp::node(kOwner)},
                                    {"ranges", mp::arr({mp::map({{"end", mp::fix(2)},
                                                                 {"weight", mp::fix(9)},
                                                                 {"start", mp::fix(1)}})})}})),
       HandoffMessage(PullRange{"", kOwner, 0, {{1, 2}}, std::nullopt})},
      {"a key entry with its key alone and one with an unknown key",
       replication_record("HandKeys",
              mp::map({{"node", mp::node(kOwner)},
                       {"keys", mp::arr({mp::map({{"key", mp::str("")}}),
                                         mp::map({{"key", mp::str("k")}, {"size", mp::fix(1)}})})}})),
       HandoffMessage(
           HandKeys{"", kOwner, 0, 0, false, {KeyEntry{}, KeyEntry{"k", {}, {}, {}, 0, false}}})},
      {"a promise in a key entry under any name",
       replication_record("RangeKeys",
              mp::map({{"replica", mp::node(kReplica)},
                       {"keys", mp::arr({mp::map({{"key", mp::str("")},
                                                  {"promised", mp::arr({mp::str("?"), kEpochBytes})}})})}})),
       HandoffMessage(RangeKeys{
           "", kReplica, 0, 0, 0, false, false, {KeyEntry{"", {}, kEpoch, {}, 0, false}}})},
      {"bytes after the message",
       concat(write_replication_message(ReplicaRequest(Prepare{"t", "k", kEpoch})),
              mp::raw("c1 ff")),
       ReplicaRequest(Prepare{"t", "k", kEpoch})},
  };
  testing::expect_reads(cases, read_replication_message);
  // Written back, the pages are in name order.
  const Bytes unsorted =
      replication_record("Pages", mp::map({{"epoch", kEpochBytes},
                               {"pages", mp::arr({mp::arr({mp::str("b"), mp::bin("yz")}),
                                                  mp::arr({mp::str("a"), mp::bin("x")})})}}));
  // The expected message is built from kPages, whose names are already in order, so it stands for
  // the sorted form.
  const ReplicationMessage sorted =
      ReplicaAnswer(Pages{"", "", kEpoch, std::nullopt, 0, false, kPages});
  // Comparing bytes shows what comparing values might hide: the order of the pages on the wire. A
  // node that passes on a message it read thus sends the same bytes, however the pages arrived.
  EXPECT_EQ(write_replication_message(read_message_ok(unsorted)), write_replication_message(sorted));
}

// The expected errors fall into groups. Truncated covers bytes that run out, a required field that
// is missing and a number too large for its field; out_of_range covers negative numbers, unknown
// message names and arrays of the wrong length; a bad marker gives the first byte of a value that
// has the wrong type. Changing which error a fault gives breaks this test even if the message is
// still refused.
TEST(ReplicationCodec, RefusesMalformedMessages) {
  const PayloadError truncated = PayloadError::truncated();
  const PayloadError out_of_range = PayloadError::out_of_range();
  // The byte is the first one of the offending value, so it follows from the spelling: a text of
  // seven letters begins with 0xa7, one of five with 0xa5, an empty map with 0x80 and an empty
  // array with 0x90.
  const auto marker = [](uint8_t byte) { return PayloadError::bad_marker(byte); };
  // The valid stamp comes first because Accept cannot do without it. With it in place, a refusal
  // can only come from the field under test, and not from a missing stamp.
  const auto accept = [&](std::string_view field, Bytes value) {
    return replication_record("Accept", mp::map({{"stamp", kStampBytes}, {field, std::move(value)}}));
  };
  // Prepare needs nothing but its epoch, as the reading test above shows, so the epoch given here
  // decides the outcome alone.
  const auto with_epoch = [](Bytes epoch) {
    return replication_record("Prepare", mp::map({{"epoch", std::move(epoch)}}));
  };
  // Taken from the writer so that the cut case below starts from a valid message and lacks just
  // its last byte.
  const Bytes prepare = write_replication_message(ReplicaRequest(Prepare{"t", "k", kEpoch}));
  // Faults are reported in reading order, and some cases depend on it. The unknown name Promises
  // with a bad final gives the marker 0x01, so fields are decoded before the name is judged; a
  // PullRange with a negative transfer gives out_of_range although its node is missing too, so
  // required fields are checked last. The keys field is read by message name: texts for TookKeys,
  // entries for HandKeys. The last case claims 2147483647 texts with one byte left, so a count
  // must be held against the bytes that remain.
  const testing::Refusal cases[] = {
      {"an empty payload", {}, truncated},
      {"a cut message", Bytes(prepare.begin(), prepare.end() - 1), truncated},
      {"not an array", mp::str("Prepare"), marker(0xa7)},
      {"an array of three", mp::arr({mp::str("Prepare"), mp::map({}), mp::nil}), out_of_range},
      {"an array longer than the payload", mp::raw("92 a1"), truncated},
      {"fields that are not a map", mp::arr({mp::str("Prepare"), mp::arr({})}), marker(0x90)},
      {"an unknown name",
       replication_record("Promises", mp::map({{"epoch", kEpochBytes}, {"replica", mp::node(kReplica)}})),
       out_of_range},
      {"an unknown name after a bad field", replication_record("Promises", mp::map({{"final", mp::fix(1)}})),
       marker(0x01)},
      {"a text that is not UTF-8", replication_record("Prepare", mp::map({{"actor", mp::raw("a1 ff")}})),
       PayloadError::not_utf8()},
      {"a key that is not a text", mp::arr({mp::str("Prepare"), mp::raw("81 01 c0")}),
       marker(0x01)},
      {"Prepare without epoch", replication_record("Prepare", mp::map({{"actor", mp::str("t")}})), truncated},
      {"Accept without stamp", replication_record("Accept", mp::map({{"epoch", kEpochBytes}})), truncated},
      {"Bury without node", replication_record("Bury", mp::map({{"stamp", kStampBytes}})), truncated},
      {"Accepted without stamp", replication_record("Accepted", mp::map({{"replica", mp::node(kReplica)}})),
       truncated},
      {"Accepted without replica", replication_record("Accepted", mp::map({{"stamp", kStampBytes}})),
       truncated},
      // A field a message does not carry is checked all the same.
      {"an Accept's bad epoch", accept("epoch", mp::map({})), truncated},
      {"an Accepted's keys that are texts",
       replication_record("Accepted", mp::map({{"stamp", kStampBytes},
                                   {"replica", mp::node(kReplica)},
                                   {"keys", mp::arr({mp::str("a key")})}})),
       marker(0xa5)},
      {"Promise without replica", replication_record("Promise", mp::map({{"epoch", kEpochBytes}})), truncated},
      {"a lease without holder",
       replication_record("Promise", mp::map({{"leases", mp::arr({mp::map({{"wait", mp::fix(1)}})})}})),
       truncated},
      {"leases that are not a list", replication_record("Promise", mp::map({{"leases", mp::map({})}})),
       marker(0x80)},
      {"a negative wait",
       replication_record("Promise", mp::map({{"leases", mp::arr({mp::map({{"holder", mp::node(kOwner)},
                                                                          {"wait", mp::raw("ff")}})})}})),
       out_of_range},
      {"Rejected without promised", replication_record("Rejected", mp::map({{"replica", mp::node(kReplica)}})),
       truncated},
      {"NeedFull without replica", replication_record("NeedFull", mp::map({{"stamp", kStampBytes}})),
       truncated},
      {"PullRange without node", replication_record("PullRange", mp::map({{"replica", mp::node(kReplica)}})),
       truncated},
      {"TookKeys without replica", replication_record("TookKeys", mp::map({{"node", mp::node(kReplica)}})),
       truncated},
      {"a promised epoch as an optional one",
       replication_record("Rejected", mp::map({{"replica", mp::node(kReplica)},
                                   {"promised", mp::arr({mp::str("Epoch"), kEpochBytes})}})),
       marker(0x92)},
      {"an empty epoch", with_epoch(mp::map({})), truncated},
      {"an epoch without node", with_epoch(mp::map({{"round", mp::fix(1)}})), truncated},
      {"a negative round",
       with_epoch(mp::map({{"round", mp::raw("ff")}, {"node", mp::node(kOwner)}})), out_of_range},
      {"a stamp without version",
       replication_record("Accept", mp::map({{"stamp", mp::map({{"epoch", kEpochBytes}})}})), truncated},
      {"a base of three elements",
       accept("base", mp::arr({mp::str("Stamp"), kStampBytes, mp::nil})), out_of_range},
      {"a base that is neither nil nor an array", accept("base", kStampBytes), marker(0x82)},
      {"part 2^32", accept("part", mp::raw("cf 00 00 00 01 00 00 00 00")), truncated},
      {"part -1", accept("part", mp::raw("ff")), out_of_range},
      {"final 1", accept("final", mp::fix(1)), marker(0x01)},
      {"final nil", accept("final", mp::nil), marker(0xc0)},
      {"a negative transfer", replication_record("PullRange", mp::map({{"transfer", mp::raw("d0 80")}})),
       out_of_range},
      {"an after key that is bytes", replication_record("PullRange", mp::map({{"after", mp::bin("k")}})),
       marker(0xc4)},
      {"a page pair of one element", accept("pages", mp::arr({mp::arr({mp::str("a")})})),
       out_of_range},
      {"an empty page pair", accept("pages", mp::arr({mp::arr({})})), out_of_range},
      {"page data as a text", accept("pages", mp::arr({mp::arr({mp::str("a"), mp::str("x")})})),
       marker(0xa1)},
      {"a size pair of one element",
       replication_record("Promise", mp::map({{"sizes", mp::arr({mp::arr({mp::str("a")}),
                                                     mp::arr({mp::str("b"), mp::fix(1)})})}})),
       out_of_range},
      {"a negative size",
       replication_record("Promise", mp::map({{"sizes", mp::arr({mp::arr({mp::str("a"), mp::raw("e0")})})}})),
       out_of_range},
      {"dropped names that are not texts", accept("dropped", mp::arr({mp::fix(1)})), marker(0x01)},
      {"a range without end",
       replication_record("PullRange", mp::map({{"ranges", mp::arr({mp::map({{"start", mp::fix(1)}})})}})),
       truncated},
      {"HandKeys whose keys are texts",
       replication_record("HandKeys",
              mp::map({{"node", mp::node(kOwner)}, {"keys", mp::arr({mp::str("a key")})}})),
       marker(0xa5)},
      {"TookKeys whose keys are entries",
       replication_record("TookKeys",
              mp::map({{"replica", mp::node(kReplica)}, {"keys", mp::arr({mp::map({})})}})),
       marker(0x80)},
      {"a key entry's part of 2^32",
       replication_record("HandKeys",
              mp::map({{"keys", mp::arr({mp::map({{"key", mp::str("k")},
                                                  {"part", mp::raw("cf 00 00 00 01 00 00 00 00")}})})}})),
       truncated},
      {"a key entry without a key",
       replication_record("HandKeys", mp::map({{"keys", mp::arr({mp::map({{"final", mp::yes}})})}})), truncated},
      // Each entry takes six bytes at least, so the array cannot hold these.
      {"more key entries than the bytes can hold",
       replication_record("HandKeys", mp::map({{"keys", concat(mp::raw("dc 00 04"), mp::raw("80 80 80 80"))}})),
       truncated},
      {"more texts than the bytes can hold",
       replication_record("TookKeys", mp::map({{"keys", mp::raw("dd 7f ff ff ff a0")}})), truncated},
  };
  // Only the reader is passed, since these payloads have no value that could be written back.
  testing::expect_refusals(cases, read_replication_message);
}

}  // namespace
}  // namespace quorl
