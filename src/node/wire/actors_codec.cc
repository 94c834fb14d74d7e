/*
 * Turns actor envelopes into bytes and back, and tells how large a request will be. An envelope is
 * a two-element array of a name and a map; write_actors_envelope_to picks the writer by the
 * alternative held, and read_actors_envelope_into picks the reader by the name. The map readers
 * take fields in any order, skip unknown ones, and answer a missing required field with truncated
 * and a wrong shape or name with out_of_range. Routed and WrongOwner share one request map, which
 * request_size also runs through the writer to measure it, while request_size_bound only adds up
 * lengths.
 */
#include "node/wire/actors_codec.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "core/base/overloaded.h"
#include "node/wire/bin_size.h"
#include "node/wire/fields.h"
#include "node/wire/keyed_record.h"

namespace quorl {
namespace {

void write_reply_target(MsgWriter& writer, const RequestTarget& target) {
  writer.write_array_header(2);
  writer.write_str("ReplyTarget");
  writer.write_map_header(2);
  writer.write_str("node");
  write_node_id(writer, target.node);
  writer.write_str("id");
  writer.write_i64(target.id);
}

void write_chain(MsgWriter& writer, const std::vector<ChainEntry>& chain) {
  // The whole chain is written, however long; the cut to kChainLimit happens in read_chain.
  writer.write_array_header(static_cast<uint32_t>(chain.size()));
  for (const ChainEntry& entry : chain) {
    writer.write_map_header(3);
    writer.write_str("actor");
    writer.write_str(entry.actor);
    writer.write_str("key");
    writer.write_str(entry.key);
    writer.write_str("hold");
    writer.write_uint(entry.hold);
  }
}

// With `measuring`, the message or initial state is written as an empty bin.
// A message's sender is written only when it is not the request's origin,
// which a reader takes for the sender when none is written.
void write_command(MsgWriter& writer, const Command& command, const NodeId& origin, bool measuring) {
  if (const auto* start = std::get_if<command::Start>(&command)) {
    // The 3 counts the actor and the key, which the head writes, and the state below.
    write_keyed_variant_head(writer, "Start", 3, start->actor, start->key);
    writer.write_str("state");
    // No state is written as nil and an empty state as an empty bin, so the reader can tell the
    // two apart. Measuring keeps that choice and drops only the bytes.
    if (start->state) {
      writer.write_bin(measuring ? ByteView() : ByteView(*start->state));
    } else {
      writer.write_nil();
    }
    return;
  }
  const auto& deliver = std::get<command::Deliver>(command);
  const bool has_chain = !deliver.chain.empty();
  const bool has_sender = deliver.sender && *deliver.sender != origin;
  // Must equal the number of fields written below, or a reader would take what follows for part of
  // this map. Actor, key, message and reply make the 4, and each condition adds 0 or 1: a chain, a
  // non-zero `sent` and a sender equal to the origin give 4 + 1 + 1 + 0 = 6.
  const uint32_t fields = 4 + has_chain + (deliver.sent != 0) + has_sender;
  write_keyed_variant_head(writer, "Deliver", fields, deliver.actor, deliver.key);
  writer.write_str("message");
  writer.write_bin(measuring ? ByteView() : ByteView(deliver.message));
  writer.write_str("reply");
  if (deliver.reply) {
    write_reply_target(writer, *deliver.reply);
  } else {
    writer.write_nil();
  }
  if (has_chain) {
    writer.write_str("chain");
    write_chain(writer, deliver.chain);
  }
  if (deliver.sent != 0) {
    writer.write_str("sent");
    writer.write_uint(deliver.sent);
  }
  if (has_sender) {
    writer.write_str("sender");
    write_node_id(writer, *deliver.sender);
  }
}

void write_request_map(MsgWriter& writer, const Command& command, const NodeId& origin,
                       uint32_t attempt, bool measuring, std::optional<uint64_t> to_incarnation = {}) {
  // Three entries, or four with an incarnation, which has no nil form and is left out when absent.
  writer.write_map_header(3 + to_incarnation.has_value());
  writer.write_str("command");
  write_command(writer, command, origin, measuring);
  writer.write_str("origin");
  write_node_id(writer, origin);
  writer.write_str("attempt");
  writer.write_uint(attempt);
  if (to_incarnation) {
    writer.write_str("to_incarnation");
    writer.write_uint(*to_incarnation);
  }
}

// Takes the parts of a request rather than a RoutedRequest, so that request_size can measure a
// command without first copying it into one.
void write_wrong_owner(MsgWriter& writer, const Command& command, const NodeId& origin,
                       uint32_t attempt, bool measuring, std::optional<uint64_t> to_incarnation = {}) {
  writer.write_array_header(2);
  writer.write_str("WrongOwner");
  writer.write_map_header(1);
  writer.write_str("routed");
  write_request_map(writer, command, origin, attempt, measuring, to_incarnation);
}

MsgResult<void> read_reply_target(MsgReader& reader, RequestTarget& target) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  QUORL_TRY(reader.read_str());  // "ReplyTarget", by convention only
  bool has_node = false;
  bool has_id = false;
  // Each branch has to consume exactly the value of its key, unknown keys included, since the walk
  // reads the next key from where the branch stopped.
  QUORL_TRY(walk_map(reader, [&](std::string_view key) -> MsgResult<void> {
    if (key == "node") {
      QUORL_TRY(read_node_id_into(reader, target.node));
      has_node = true;
    } else if (key == "id") {
      QUORL_ASSIGN_OR_RETURN(target.id, reader.read_i64());
      has_id = true;
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!has_node || !has_id) return fail(PayloadError::truncated());
  return {};
}

MsgResult<ChainEntry> read_chain_entry(MsgReader& reader) {
  // Optionals rather than plain values, so that an empty actor or a hold of 0 counts as present
  // and only a field that never came is refused.
  std::optional<std::string> actor, key;
  std::optional<uint64_t> hold;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "actor") {
      QUORL_ASSIGN_OR_RETURN(actor, reader.read_string());
    } else if (field == "key") {
      QUORL_ASSIGN_OR_RETURN(key, reader.read_string());
    } else if (field == "hold") {
      QUORL_ASSIGN_OR_RETURN(hold, reader.read_u64());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!actor || !key || !hold) return fail(PayloadError::truncated());
  return ChainEntry{std::move(*actor), std::move(*key), *hold};
}

// Keeps only the last kChainLimit entries while it reads, in a ring of that
// many slots, so that a long chain takes no more memory than a short one.
MsgResult<std::vector<ChainEntry>> read_chain(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  std::vector<ChainEntry> chain;
  // The count comes from the payload, so the reservation is capped; a huge count claims no memory
  // by itself.
  chain.reserve(std::min<size_t>(count, kChainLimit));
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(ChainEntry entry, read_chain_entry(reader));
    if (chain.size() < kChainLimit) {
      chain.push_back(std::move(entry));
    } else {
      // Once the ring is full, entry i overwrites the oldest one kept, which is entry i -
      // kChainLimit.
      chain[i % kChainLimit] = std::move(entry);
    }
  }
  if (count > kChainLimit) {
    // Puts the oldest kept entry first again. With a limit of 4 and 6 entries, the ring holds 4,
    // 5, 2, 3; 6 % 4 = 2 is the slot of the oldest, and the rotation gives 2, 3, 4, 5. A count
    // that is a multiple of the limit is already in order and rotates by 0.
    std::rotate(chain.begin(), chain.begin() + count % kChainLimit, chain.end());
  }
  return chain;
}

// Reads the command into the alternative its name chooses. The fields of
// the other one are read and checked all the same, then dropped; a name of
// neither is refused once its fields were read, in the order of the checks
// after the walk.
MsgResult<void> read_command(MsgReader& reader, Command& command) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
  QUORL_ASSIGN_OR_RETURN(const uint32_t entries, reader.read_map_len());
  const bool is_start = name == "Start";
  // Emplacing replaces whatever the command held, so a reused command keeps no field of an earlier
  // read. Every name other than "Start" is read as a Deliver for now and checked after the walk.
  // One of the two pointers is null, and the branches below test it before they store.
  command::Start* start = is_start ? &command.emplace<command::Start>() : nullptr;
  command::Deliver* deliver = is_start ? nullptr : &command.emplace<command::Deliver>();
  std::string& actor = is_start ? start->actor : deliver->actor;
  std::string& key = is_start ? start->key : deliver->key;
  bool has_actor = false;
  bool has_key = false;
  bool has_message = false;
  // These take the fields that belong to a Deliver while a Start is read, so that they are still
  // parsed in full.
  std::optional<RequestTarget> unused_reply;
  std::vector<ChainEntry> unused_chain;
  std::optional<NodeId> unused_sender;
  QUORL_TRY(walk_fields(reader, entries, [&](std::string_view field) -> MsgResult<void> {
    if (field == "actor") {
      QUORL_ASSIGN_OR_RETURN(const std::string_view text, reader.read_str());
      actor.assign(text);
      has_actor = true;
    } else if (field == "key") {
      QUORL_ASSIGN_OR_RETURN(const std::string_view text, reader.read_str());
      key.assign(text);
      has_key = true;
    } else if (field == "state") {
      if (reader.skip_nil()) {
        if (start != nullptr) start->state.reset();
      } else {
        QUORL_ASSIGN_OR_RETURN(const ByteView state, reader.read_bin());
        // The view points into the payload, so the bytes are copied into the command, which may
        // outlive it.
        if (start != nullptr) start->state.emplace(state.begin(), state.end());
      }
    } else if (field == "message") {
      QUORL_ASSIGN_OR_RETURN(const ByteView message, reader.read_bin());
      if (deliver != nullptr) deliver->message.assign(message.begin(), message.end());
      has_message = true;
    } else if (field == "reply") {
      std::optional<RequestTarget>& reply = deliver != nullptr ? deliver->reply : unused_reply;
      if (reader.skip_nil()) {
        reply.reset();
      } else {
        if (!reply) reply.emplace();
        // Decodes into the target in place. If the field comes twice the later one wins, and a
        // later nil clears it.
        QUORL_TRY(read_reply_target(reader, *reply));
      }
    } else if (field == "chain") {
      std::vector<ChainEntry>& chain = deliver != nullptr ? deliver->chain : unused_chain;
      QUORL_ASSIGN_OR_RETURN(chain, read_chain(reader));
    } else if (field == "sent") {
      QUORL_ASSIGN_OR_RETURN(const uint64_t sent, reader.read_u64());
      if (deliver != nullptr) deliver->sent = sent;
    } else if (field == "sender") {
      std::optional<NodeId>& sender = deliver != nullptr ? deliver->sender : unused_sender;
      if (!sender) sender.emplace();
      QUORL_TRY(read_node_id_into(reader, *sender));
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  // The order decides which error is given: a command named "Stop" without a key is truncated, and
  // one with both actor and key is out_of_range. A Start needs no state field, and a Deliver
  // without a reply field is accepted too.
  if (!has_actor || !has_key) return fail(PayloadError::truncated());
  if (is_start) return {};
  if (name != "Deliver") return fail(PayloadError::out_of_range());
  if (!has_message) return fail(PayloadError::truncated());
  return {};
}

MsgResult<void> read_wrong_owner(MsgReader& reader, actors::WrongOwner& wrong_owner) {
  bool has_routed = false;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field != "routed") return reader.skip_value();
    // Decodes straight into the envelope's own request, with the same checks as for a Routed one.
    QUORL_TRY(read_request_into(reader, wrong_owner.routed));
    has_routed = true;
    return {};
  }));
  if (!has_routed) return fail(PayloadError::truncated());
  return {};
}

void write_keys(MsgWriter& writer, const std::vector<ActorKey>& keys) {
  writer.write_array_header(static_cast<uint32_t>(keys.size()));
  for (const ActorKey& key : keys) {
    // A key is a pair told apart by position, actor first, with no field names; read_keys relies
    // on that order.
    writer.write_array_header(2);
    writer.write_str(key.actor);
    writer.write_str(key.key);
  }
}

MsgResult<std::vector<ActorKey>> read_keys(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  // Nothing is reserved for the count, which comes from the payload: the vector grows only as
  // pairs are really read, and a count beyond the data fails at the first missing pair.
  std::vector<ActorKey> keys;
  for (uint32_t i = 0; i < count; ++i) {
    QUORL_ASSIGN_OR_RETURN(const uint32_t parts, reader.read_array_len());
    if (parts != 2) return fail(PayloadError::out_of_range());
    QUORL_ASSIGN_OR_RETURN(std::string actor, reader.read_string());
    QUORL_ASSIGN_OR_RETURN(std::string key, reader.read_string());
    keys.push_back({std::move(actor), std::move(key)});
  }
  return keys;
}

// The head of a mark of a handover: [name, {"node": NodeId, ...}], with
// `fields` entries in the map, the node's the first.
void write_mark_head(MsgWriter& writer, std::string_view name, uint32_t fields, const NodeId& node) {
  writer.write_array_header(2);
  writer.write_str(name);
  // The caller still owes `fields` - 1 entries after the node.
  writer.write_map_header(fields);
  writer.write_str("node");
  write_node_id(writer, node);
}

void write_mark(MsgWriter& writer, const actors::Waiting& waiting) {
  write_mark_head(writer, "Waiting", 1, waiting.node);
}

void write_mark(MsgWriter& writer, const actors::Passed& passed) {
  // The two flags are written only when they differ from what read_mark assumes without them,
  // final true and unasked false. A mark with final false and unasked true has 2 + 1 + 1 = 4
  // entries, and one with both at their defaults has 2.
  write_mark_head(writer, "Passed", 2 + (passed.final ? 0 : 1) + (passed.unasked ? 1 : 0), passed.node);
  writer.write_str("handing");
  write_keys(writer, passed.handing);
  if (!passed.final) {
    writer.write_str("final");
    writer.write_bool(false);
  }
  if (passed.unasked) {
    writer.write_str("unasked");
    writer.write_bool(true);
  }
}

void write_mark(MsgWriter& writer, const actors::Handed& handed) {
  write_mark_head(writer, "Handed", 2, handed.node);
  writer.write_str("keys");
  write_keys(writer, handed.keys);
}

void write_mark(MsgWriter& writer, const actors::Settled& settled) {
  write_mark_head(writer, "Settled", 1, settled.node);
}

// The map of a mark: its node, and the keys of "Passed" and "Handed".
MsgResult<ActorsEnvelope> read_mark(MsgReader& reader, std::string_view name) {
  std::optional<NodeId> node;
  std::optional<std::vector<ActorKey>> keys;
  // These defaults stand for fields that write_mark leaves out, so a change here has to be made
  // there as well.
  bool final = true;
  bool unasked = false;
  // The list is called "handing" in a Passed and "keys" in a Handed. In a Waiting or a Settled
  // either name is skipped like any unknown field.
  const std::string_view keys_field = name == "Passed" ? "handing" : "keys";
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "node") {
      QUORL_ASSIGN_OR_RETURN(node, read_node_id(reader));
    } else if (field == keys_field && (name == "Passed" || name == "Handed")) {
      QUORL_ASSIGN_OR_RETURN(keys, read_keys(reader));
    } else if (field == "final" && name == "Passed") {
      QUORL_ASSIGN_OR_RETURN(final, reader.read_bool());
    } else if (field == "unasked" && name == "Passed") {
      QUORL_ASSIGN_OR_RETURN(unasked, reader.read_bool());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!node) return fail(PayloadError::truncated());
  if (name == "Waiting") return ActorsEnvelope(actors::Waiting{std::move(*node)});
  if (name == "Settled") return ActorsEnvelope(actors::Settled{std::move(*node)});
  if (!keys) return fail(PayloadError::truncated());
  if (name == "Passed") return ActorsEnvelope(actors::Passed{std::move(*node), std::move(*keys), final, unasked});
  // Whatever name is left is taken for "Handed", so the caller must pass only the four names of
  // marks.
  return ActorsEnvelope(actors::Handed{std::move(*node), std::move(*keys)});
}

void write_held(MsgWriter& writer, const actors::Held& held) {
  writer.write_array_header(2);
  writer.write_str("Held");
  writer.write_map_header(3);
  writer.write_str("node");
  write_node_id(writer, held.node);
  writer.write_str("holder");
  write_node_id(writer, held.holder);
  writer.write_str("asks");
  writer.write_array_header(static_cast<uint32_t>(held.asks.size()));
  for (const int64_t ask : held.asks) writer.write_i64(ask);
}

MsgResult<ActorsEnvelope> read_held(MsgReader& reader) {
  std::optional<NodeId> node, holder;
  std::optional<std::vector<int64_t>> asks;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "node") {
      QUORL_ASSIGN_OR_RETURN(node, read_node_id(reader));
    } else if (field == "holder") {
      QUORL_ASSIGN_OR_RETURN(holder, read_node_id(reader));
    } else if (field == "asks") {
      QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
      // Emplaced before the loop, so that an empty array counts as present, and a repeated field
      // starts over instead of adding to the first.
      asks.emplace();
      for (uint32_t i = 0; i < count; ++i) {
        QUORL_ASSIGN_OR_RETURN(const int64_t ask, reader.read_i64());
        asks->push_back(ask);
      }
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!node || !holder || !asks) return fail(PayloadError::truncated());
  return ActorsEnvelope(actors::Held{std::move(*node), std::move(*holder), std::move(*asks)});
}

MsgResult<ActorsEnvelope> read_cancel(MsgReader& reader) {
  // Collected in locals and turned into an envelope only when complete, so a failed read never
  // yields a half-filled Cancel.
  std::optional<std::string> actor, key;
  std::optional<RequestRef> request;
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "actor") {
      QUORL_ASSIGN_OR_RETURN(actor, reader.read_string());
    } else if (field == "key") {
      QUORL_ASSIGN_OR_RETURN(key, reader.read_string());
    } else if (field == "request") {
      QUORL_ASSIGN_OR_RETURN(request, read_ref(reader));
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!actor || !key || !request) return fail(PayloadError::truncated());
  return ActorsEnvelope(actors::Cancel{std::move(*actor), std::move(*key), std::move(*request)});
}

}  // namespace

void write_request(MsgWriter& writer, const RoutedRequest& request) {
  // Writes the bare map without a name around it; for an envelope, write_actors_envelope_to puts
  // the "Routed" head before it.
  write_request_map(writer, request.command, request.origin, request.attempt, false,
                    request.to_incarnation);
}

Bytes write_actors_envelope(const ActorsEnvelope& envelope) {
  MsgWriter writer;
  write_actors_envelope_to(writer, envelope);
  return writer.take();
}

void write_actors_envelope_to(MsgWriter& writer, const ActorsEnvelope& envelope) {
  if (const auto* routed = std::get_if<actors::Routed>(&envelope)) {
    writer.write_array_header(2);
    writer.write_str("Routed");
    write_request(writer, routed->request);
  } else if (const auto* wrong_owner = std::get_if<actors::WrongOwner>(&envelope)) {
    const RoutedRequest& routed_back = wrong_owner->routed;
    write_wrong_owner(writer, routed_back.command, routed_back.origin, routed_back.attempt, false,
                      routed_back.to_incarnation);
  } else if (const auto* cancel = std::get_if<actors::Cancel>(&envelope)) {
    write_keyed_variant_head(writer, "Cancel", 3, cancel->actor, cancel->key);
    writer.write_str("request");
    write_ref(writer, cancel->request);
  } else {
    // The last, generic lambda matches the three kinds handled above and writes nothing. A new
    // kind of envelope also falls to it until it gets a lambda or a branch of its own, and a
    // reader would then find no bytes for it.
    std::visit(Overloaded{[&](const actors::Waiting& mark) { write_mark(writer, mark); },
                          [&](const actors::Passed& mark) { write_mark(writer, mark); },
                          [&](const actors::Handed& mark) { write_mark(writer, mark); },
                          [&](const actors::Settled& mark) { write_mark(writer, mark); },
                          [&](const actors::Held& held) { write_held(writer, held); },
                          [](const auto&) {}},
               envelope);
  }
}

MsgResult<void> read_request_into(MsgReader& reader, RoutedRequest& request) {
  bool has_command = false;
  bool has_origin = false;
  bool has_attempt = false;
  // The field is optional and the request may be reused, so without this the incarnation of an
  // earlier read would stay. The other fields are required and thus overwritten.
  request.to_incarnation.reset();
  QUORL_TRY(walk_map(reader, [&](std::string_view field) -> MsgResult<void> {
    if (field == "command") {
      QUORL_TRY(read_command(reader, request.command));
      has_command = true;
    } else if (field == "origin") {
      QUORL_TRY(read_node_id_into(reader, request.origin));
      has_origin = true;
    } else if (field == "attempt") {
      QUORL_ASSIGN_OR_RETURN(request.attempt, read_u32(reader));
      has_attempt = true;
    } else if (field == "to_incarnation") {
      QUORL_ASSIGN_OR_RETURN(request.to_incarnation, reader.read_u64());
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!has_command || !has_origin || !has_attempt) return fail(PayloadError::truncated());
  // A sender that is the origin is the origin, which is how it is written.
  if (auto* deliver = std::get_if<command::Deliver>(&request.command);
      deliver && deliver->sender == request.origin) {
    // Has to wait for the end of the walk, because the sender can only be compared once the origin
    // is known, and write_request_map puts the command before the origin.
    deliver->sender.reset();
  }
  return {};
}

MsgResult<void> read_actors_envelope_into(ByteView payload, ActorsEnvelope& envelope) {
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(const uint32_t count, reader.read_array_len());
  if (count != 2) return fail(PayloadError::out_of_range());
  QUORL_ASSIGN_OR_RETURN(const std::string_view name, reader.read_str());
  // Routed and WrongOwner are decoded in place, so after a failure the envelope holds a partly
  // filled one and must not be used. The kinds below are built apart and assigned when complete.
  if (name == "Routed") return read_request_into(reader, envelope.emplace<actors::Routed>().request);
  if (name == "WrongOwner") return read_wrong_owner(reader, envelope.emplace<actors::WrongOwner>());
  if (name == "Cancel") {
    QUORL_ASSIGN_OR_RETURN(envelope, read_cancel(reader));
    return {};
  }
  if (name == "Waiting" || name == "Passed" || name == "Handed" || name == "Settled") {
    QUORL_ASSIGN_OR_RETURN(envelope, read_mark(reader, name));
    return {};
  }
  if (name == "Held") {
    QUORL_ASSIGN_OR_RETURN(envelope, read_held(reader));
    return {};
  }
  // An unknown name is refused at once, without a look at its map.
  return fail(PayloadError::out_of_range());
}

MsgResult<ActorsEnvelope> read_actors_envelope(ByteView payload) {
  ActorsEnvelope envelope;
  QUORL_TRY(read_actors_envelope_into(payload, envelope));
  return envelope;
}

uint64_t request_size(const Command& command, const NodeId& origin) {
  MsgWriter writer;
  // Measures the request as a WrongOwner with the largest attempt and incarnation. That form wraps
  // the same map in one more level and has the longer name, so the result also covers the request
  // as Routed, with any attempt and with or without an incarnation.
  write_wrong_owner(writer, command, origin, UINT32_MAX, true, UINT64_MAX);
  uint64_t left_out = 0;
  if (const auto* start = std::get_if<command::Start>(&command)) {
    if (start->state) left_out = start->state->size();
  } else {
    left_out = std::get<command::Deliver>(command).message.size();
  }
  // The message or state went in as an empty bin, so what a bin of its real length takes beyond
  // that is added here, without copying the bytes. A Start without state was written as nil and
  // adds for a length of 0.
  return writer.size() + bin_extra_bytes(left_out);
}

namespace {

// Room for every header, field name, number and incarnation of a request
// beside the lengths counted one by one (each text's and bytes' header
// included): about 350 bytes, and 51 for each chain entry.
constexpr uint64_t kRequestFixedBound = 512;
// Counted once per chain entry, so a new field in write_chain has to fit in here.
constexpr uint64_t kChainEntryFixedBound = 64;

uint64_t address_length(const NodeId& node) { return node.address ? node.address->size() : 0; }

}  // namespace

uint64_t request_size_bound(const Command& command, const NodeId& origin) {
  // Adds lengths without writing anything, and may come out above request_size but not below it.
  // With an origin address of 9 bytes, actor 4, key 2, message 100, no reply or sender, and one
  // chain entry with actor 4 and key 2, it gives 512 + 9 + 106 + 64 + 6 = 697.
  uint64_t bound = kRequestFixedBound + address_length(origin);
  if (const auto* start = std::get_if<command::Start>(&command)) {
    return bound + start->actor.size() + start->key.size() +
           (start->state ? start->state->size() : 0);
  }
  const auto& deliver = std::get<command::Deliver>(command);
  bound += deliver.actor.size() + deliver.key.size() + deliver.message.size();
  if (deliver.reply) bound += address_length(deliver.reply->node);
  // Counted even when the sender is the origin and write_command leaves it out, which only makes
  // the bound looser.
  if (deliver.sender) bound += address_length(*deliver.sender);
  for (const ChainEntry& entry : deliver.chain) {
    bound += kChainEntryFixedBound + entry.actor.size() + entry.key.size();
  }
  return bound;
}

}  // namespace quorl
