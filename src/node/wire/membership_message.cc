/*
 * Turns membership messages into msgpack and back. Writing descends from the envelope through
 * sender and body to records and ids, and each map header states in advance how many fields follow
 * it. Reading takes map fields in any order: a body's fields are gathered into one BodyFields
 * whatever its kind, and only then does make_body check that the named kind has what it needs and
 * build it. The kind names tie both directions together: body_kind_name supplies the ones written
 * and make_body compares against the same strings, so a kind has to be known to both.
 */
#include "node/wire/membership_message.h"

#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include "core/base/overloaded.h"
#include "node/wire/fields.h"

namespace quorl {
namespace {

// The fields of a body, gathered by key before its kind is known.
struct BodyFields {
  // An empty optional means that the key never came, which a zero or an empty list does not: a ttl
  // of 0 or a sample without nodes still counts as present in make_body.
  std::optional<MessageId> id;
  std::optional<uint32_t> ttl;
  // One slot serves both names because no kind carries both: ForwardJoin writes "joiner", Shuffle
  // writes "origin". The origin inside a message id is consumed by read_message_id and never lands
  // here.
  std::optional<NodeId> node;  // "joiner" or "origin"
  std::optional<std::vector<NodeId>> sample;
  std::optional<Record> record;
  std::optional<std::vector<Record>> records;
  std::optional<bool> flag;  // "priority" or "accepted"
  // A plain bool, since absence has a meaning of its own: write_table leaves the key out when it
  // is false.
  bool joining = false;
};

void write_message_id(MsgWriter& writer, const MessageId& id) {
  writer.write_map_header(2);
  writer.write_str("origin");
  write_node_id(writer, id.origin);
  writer.write_str("sequence");
  writer.write_uint(id.sequence);
}

void write_nodes(MsgWriter& writer, const std::vector<NodeId>& nodes) {
  writer.write_array_header(static_cast<uint32_t>(nodes.size()));
  for (const NodeId& node : nodes) write_node_id(writer, node);
}

// The header has to agree with the fields that follow, or a reader would take later bytes for
// entries. Without `joining` the map has one entry, "records"; with it two, the second being
// "joining": true.
void write_table(MsgWriter& writer, const std::vector<Record>& records, bool joining) {
  writer.write_map_header(joining ? 2 : 1);
  writer.write_str("records");
  writer.write_array_header(static_cast<uint32_t>(records.size()));
  for (const Record& record : records) write_record(writer, record);
  if (joining) {
    writer.write_str("joining");
    writer.write_bool(true);
  }
}

// [kind, {fields in their fixed order}].
void write_body(MsgWriter& writer, const MembershipBody& body) {
  writer.write_array_header(2);
  writer.write_str(body_kind_name(body));
  // IHave and Graft both consist of a message id alone, so they share this map of one field, whose
  // value is itself the two-field map of write_message_id.
  const auto write_id = [&](const MessageId& id) {
    writer.write_map_header(1);
    writer.write_str("id");
    write_message_id(writer, id);
  };
  // The last, generic overload takes each overlay kind that has none of its own and writes an
  // empty map. A kind that gains fields therefore needs its own overload here; without one it
  // still compiles, its fields are not sent, and make_body finds them missing at the other end.
  const auto write_overlay = Overloaded{
      [&](const ForwardJoin& m) {
        writer.write_map_header(2);
        writer.write_str("joiner");
        write_node_id(writer, m.joiner);
        writer.write_str("ttl");
        writer.write_uint(m.ttl);
      },
      [&](const Neighbor& m) {
        writer.write_map_header(1);
        writer.write_str("priority");
        writer.write_bool(m.priority);
      },
      [&](const NeighborReply& m) {
        writer.write_map_header(1);
        writer.write_str("accepted");
        writer.write_bool(m.accepted);
      },
      [&](const Shuffle& m) {
        writer.write_map_header(3);
        writer.write_str("origin");
        write_node_id(writer, m.origin);
        writer.write_str("sample");
        write_nodes(writer, m.sample);
        writer.write_str("ttl");
        writer.write_uint(m.ttl);
      },
      [&](const ShuffleReply& m) {
        writer.write_map_header(1);
        writer.write_str("sample");
        write_nodes(writer, m.sample);
      },
      [&](const auto&) { writer.write_map_header(0); },  // Join, Disconnect
  };
  // There is no generic overload here, unlike in write_overlay, so a broadcast kind without a
  // matching overload stops the build.
  const auto write_broadcast = Overloaded{
      [&](const Gossip& m) {
        writer.write_map_header(2);
        writer.write_str("id");
        write_message_id(writer, m.id);
        writer.write_str("record");
        write_record(writer, m.record);
      },
      [&](const IHave& m) { write_id(m.id); },
      [&](const Graft& m) { write_id(m.id); },
      [&](const Prune&) { writer.write_map_header(0); },
  };
  // The two nested variants are opened by a second visit, while Sync and SyncReply lie directly in
  // the body. An overload for an exact type is preferred to the generic one, which leaves only the
  // kinds without fields to it.
  std::visit(Overloaded{
                 [&](const OverlayMessage& m) { std::visit(write_overlay, m); },
                 [&](const BroadcastMessage& m) { std::visit(write_broadcast, m); },
                 [&](const Sync& m) { write_table(writer, m.records, m.joining); },
                 [&](const SyncReply& m) { write_table(writer, m.records, m.joining); },
                 [&](const auto&) { writer.write_map_header(0); },  // Ping, Ack
             },
             body);
}

MsgResult<MessageId> read_message_id(MsgReader& reader) {
  std::optional<NodeId> origin;
  std::optional<uint64_t> sequence;
  QUORL_TRY(walk_map(reader, [&](std::string_view key) -> MsgResult<void> {
    if (key == "origin") {
      QUORL_ASSIGN_OR_RETURN(origin, read_node_id(reader));
    } else if (key == "sequence") {
      QUORL_ASSIGN_OR_RETURN(sequence, reader.read_u64());
    } else {
      QUORL_TRY(reader.skip_value());
    }
    return {};
  }));
  // Both halves are required, because the id is what IHave and Graft consist of. A sequence of 0
  // is a value like any other and passes.
  if (!origin || !sequence) return fail(PayloadError::truncated());
  return MessageId{std::move(*origin), *sequence};
}

// The count is only what the payload claims, so nothing is reserved from it: the vector grows with
// the nodes actually decoded, and a count larger than the data fails at the first node that cannot
// be read.
MsgResult<std::vector<NodeId>> read_nodes(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  std::vector<NodeId> nodes;
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(NodeId node, read_node_id(reader));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Grows record by record for the same reason as read_nodes. One record that fails to decode fails
// the whole list, so a table is never accepted in part.
MsgResult<std::vector<Record>> read_records(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  std::vector<Record> records;
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(Record record, read_record(reader));
    records.push_back(std::move(record));
  }
  return records;
}

// Works without knowing the kind, so a known key is decoded, and can fail, even in a body whose
// kind has no use for it. Each branch has to consume exactly the key's value, since the walk reads
// the next key from where the reader then stands.
MsgResult<void> read_body_field(MsgReader& reader, std::string_view key, BodyFields& fields) {
  if (key == "id") {
    QUORL_ASSIGN_OR_RETURN(fields.id, read_message_id(reader));
  } else if (key == "ttl") {
    QUORL_ASSIGN_OR_RETURN(fields.ttl, read_u32(reader));
  } else if (key == "joiner" || key == "origin") {
    QUORL_ASSIGN_OR_RETURN(fields.node, read_node_id(reader));
  } else if (key == "sample") {
    QUORL_ASSIGN_OR_RETURN(fields.sample, read_nodes(reader));
  } else if (key == "record") {
    QUORL_ASSIGN_OR_RETURN(fields.record, read_record(reader));
  } else if (key == "records") {
    QUORL_ASSIGN_OR_RETURN(fields.records, read_records(reader));
  } else if (key == "priority" || key == "accepted") {
    QUORL_ASSIGN_OR_RETURN(fields.flag, reader.read_bool());
  } else if (key == "joining") {
    QUORL_ASSIGN_OR_RETURN(fields.joining, reader.read_bool());
  } else {
    // The value still has to be passed over, or the walk would take it for the next key. This is
    // what lets a body carry fields that this reader does not know.
    QUORL_TRY(reader.skip_value());
  }
  return {};
}

// The body of kind `name` from the gathered fields; a field the kind needs
// and did not get is Truncated, an unknown kind Marker 0x00.
MsgResult<MembershipBody> make_body(std::string_view name, BodyFields& f) {
  const auto missing = [] { return fail(PayloadError::truncated()); };
  if (name == "Join") return MembershipBody(OverlayMessage(Join{}));
  if (name == "ForwardJoin") {
    if (!f.node || !f.ttl) return missing();
    return MembershipBody(OverlayMessage(ForwardJoin{std::move(*f.node), *f.ttl}));
  }
  if (name == "Neighbor") {
    if (!f.flag) return missing();
    return MembershipBody(OverlayMessage(Neighbor{*f.flag}));
  }
  if (name == "NeighborReply") {
    if (!f.flag) return missing();
    return MembershipBody(OverlayMessage(NeighborReply{*f.flag}));
  }
  if (name == "Disconnect") return MembershipBody(OverlayMessage(Disconnect{}));
  if (name == "Shuffle") {
    if (!f.node || !f.sample || !f.ttl) return missing();
    // The values follow the order of the struct's members, sample before origin, and not the order
    // in which write_body puts them on the wire.
    return MembershipBody(
        OverlayMessage(Shuffle{std::move(*f.sample), std::move(*f.node), *f.ttl}));
  }
  if (name == "ShuffleReply") {
    if (!f.sample) return missing();
    return MembershipBody(OverlayMessage(ShuffleReply{std::move(*f.sample)}));
  }
  if (name == "Gossip") {
    if (!f.id || !f.record) return missing();
    return MembershipBody(BroadcastMessage(Gossip{std::move(*f.id), std::move(*f.record)}));
  }
  if (name == "IHave") {
    if (!f.id) return missing();
    return MembershipBody(BroadcastMessage(IHave{std::move(*f.id)}));
  }
  if (name == "Graft") {
    if (!f.id) return missing();
    return MembershipBody(BroadcastMessage(Graft{std::move(*f.id)}));
  }
  if (name == "Prune") return MembershipBody(BroadcastMessage(Prune{}));
  // Both kinds need "records", though the list may be empty, and both read a missing "joining" as
  // false.
  if (name == "Sync" || name == "SyncReply") {
    if (!f.records) return missing();
    if (name == "Sync") return MembershipBody(Sync{std::move(*f.records), f.joining});
    return MembershipBody(SyncReply{std::move(*f.records), f.joining});
  }
  if (name == "Ping") return MembershipBody(Ping{});
  if (name == "Ack") return MembershipBody(Ack{});
  return fail(PayloadError::out_of_range());
}

// The name comes before the fields, but it is looked at only after the whole map has been walked.
// The reader then stands behind the body, which read_membership_message relies on when "body"
// comes before "sender".
MsgResult<MembershipBody> read_body(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  BodyFields fields;
  QUORL_TRY(walk_fields(reader, header.entries,
                        [&](std::string_view key) { return read_body_field(reader, key, fields); }));
  return make_body(header.name, fields);
}

// The tag decides how the value is decoded, so an unknown tag is refused and not skipped: without
// a sender the message could not be built anyway.
MsgResult<MessageSender> read_sender(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const std::string_view tag, reader.read_tag());
  if (tag == "NodeId") {
    QUORL_ASSIGN_OR_RETURN(NodeId node, read_node_id(reader));
    return MessageSender(std::move(node));
  }
  if (tag == "Record") {
    QUORL_ASSIGN_OR_RETURN(Record record, read_record(reader));
    return MessageSender(std::move(record));
  }
  return fail(PayloadError::out_of_range());
}

}  // namespace

// Each table is indexed by the variant's own index, so its names must stand in the order of the
// alternatives. The assertions below compare only the counts: two alternatives swapped in the
// header would still compile and go out under each other's names.
std::string_view body_kind_name(const MembershipBody& body) {
  static constexpr std::string_view kOverlay[] = {"Join",       "ForwardJoin", "Neighbor",    "NeighborReply",
                                                  "Disconnect", "Shuffle",     "ShuffleReply"};
  static constexpr std::string_view kBroadcast[] = {"Gossip", "IHave", "Graft", "Prune"};
  static constexpr std::string_view kOwn[] = {"Sync", "SyncReply", "Ping", "Ack"};
  static_assert(std::size(kOverlay) == std::variant_size_v<OverlayMessage>);
  static_assert(std::size(kBroadcast) == std::variant_size_v<BroadcastMessage>);
  static_assert(std::size(kOwn) + 2 == std::variant_size_v<MembershipBody>);
  if (const auto* overlay = std::get_if<OverlayMessage>(&body)) return kOverlay[overlay->index()];
  if (const auto* broadcast = std::get_if<BroadcastMessage>(&body)) return kBroadcast[broadcast->index()];
  // The overlay and broadcast variants take indices 0 and 1 of the body, so the remaining kinds
  // start at 2: a body at index 4 gives kOwn[2], "Ping".
  return kOwn[body.index() - 2];
}

// The reference points into `sender` and is good only as long as that object lives, so do not keep
// the result of a call on a temporary.
const NodeId& sender_node(const MessageSender& sender) {
  if (const auto* record = std::get_if<Record>(&sender)) return record->node;
  return std::get<NodeId>(sender);
}

void write_record(MsgWriter& writer, const Record& record) {
  // All four fields are written each time, "types" even when the list is empty, so the count is
  // fixed and has to change with any field added below.
  writer.write_map_header(4);
  writer.write_str("node");
  write_node_id(writer, record.node);
  writer.write_str("incarnation");
  writer.write_uint(record.incarnation);
  writer.write_str("status");
  writer.write_str(member_status_name(record.status));
  writer.write_str("types");
  writer.write_array_header(static_cast<uint32_t>(record.types.size()));
  for (const std::string& type : record.types) writer.write_str(type);
}

// Node, incarnation and status are required, and a record lacking one is refused as truncated.
// "types" is not: without the key the record simply names no types.
MsgResult<Record> read_record(MsgReader& reader) {
  std::optional<NodeId> node;
  std::optional<uint64_t> incarnation;
  std::optional<MemberStatus> status;
  TypeNames types;
  QUORL_TRY(walk_map(reader, [&](std::string_view key) -> MsgResult<void> {
    if (key == "node") {
      QUORL_ASSIGN_OR_RETURN(node, read_node_id(reader));
    } else if (key == "incarnation") {
      QUORL_ASSIGN_OR_RETURN(incarnation, reader.read_u64());
    } else if (key == "status") {
      QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
      status = member_status_from_name(name);
    } else if (key == "types") {
      QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
      // A repeated "types" key replaces the earlier list; without the clear the two would be
      // merged.
      types.clear();
      for (uint32_t j = 0; j < count; ++j) {
        QUORL_ASSIGN_OR_RETURN(std::string type, reader.read_string());
        types.insert(std::move(type));
      }
    } else {
      QUORL_TRY(reader.skip_value());
    }
    return {};
  }));
  if (!node || !incarnation || !status) return fail(PayloadError::truncated());
  return Record{std::move(*node), *incarnation, *status, std::move(types)};
}

Bytes write_membership_message(const MembershipMessage& message) {
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str("Message");
  writer.write_map_header(2);
  writer.write_str("sender");
  // The sender is a pair of tag and value, because a bare node id and a full record are both
  // allowed and read_sender needs the tag to tell them apart.
  writer.write_array_header(2);
  std::visit(Overloaded{
                 [&](const NodeId& node) {
                   writer.write_str("NodeId");
                   write_node_id(writer, node);
                 },
                 [&](const Record& record) {
                   writer.write_str("Record");
                   write_record(writer, record);
                 },
             },
             message.sender);
  writer.write_str("body");
  write_body(writer, message.body);
  return writer.take();
}

// Returns as soon as the sender is decoded. The writer puts it first, so the body behind it is
// normally not even skipped, and a payload with a readable sender and a malformed body still
// yields its node here, while read_membership_message fails on it.
MsgResult<NodeId> read_membership_sender(ByteView payload) {
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  if (header.name != "Message" || header.entries != 2) return fail(PayloadError::out_of_range());
  for (int i = 0; i < 2; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    if (key == "sender") {
      QUORL_ASSIGN_OR_RETURN(MessageSender sender, read_sender(reader));
      return sender_node(sender);
    }
    QUORL_TRY(reader.skip_value());
  }
  return fail(PayloadError::truncated());
}

MsgResult<MembershipMessage> read_membership_message(ByteView payload) {
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  // The envelope is stricter than the maps inside it: exactly two entries, so an additional third
  // key is refused, where a body or a record would skip it.
  if (header.name != "Message" || header.entries != 2) return fail(PayloadError::out_of_range());
  std::optional<MessageSender> sender;
  std::optional<MembershipBody> body;
  for (int i = 0; i < 2; ++i) {
    QUORL_ASSIGN_OR_RETURN(const std::string_view key, reader.read_str());
    if (key == "sender") {
      QUORL_ASSIGN_OR_RETURN(sender, read_sender(reader));
    } else if (key == "body") {
      QUORL_ASSIGN_OR_RETURN(body, read_body(reader));
    } else {
      QUORL_TRY(reader.skip_value());
    }
  }
  // Two entries do not prove that both keys came: a repeated "sender", or an unknown key in place
  // of "body", uses up the count and ends here as truncated.
  if (!sender || !body) return fail(PayloadError::truncated());
  return MembershipMessage{std::move(*sender), std::move(*body)};
}

}  // namespace quorl
