/*
 * Writes an ask's outcome as the bytes of a "Reply" message, reads such bytes back, and tells
 * their length without keeping them. Writing and exact measuring run through the same
 * write_reply_to and write_outcome, so a change of format reaches both; a flag only swaps a
 * Value's data for an empty bin. On the way in, read_reply walks the outer map and hands the
 * "outcome" value to read_outcome, which gathers the fields first and picks the outcome's type by
 * name afterwards. Bad input comes back as a failed result.
 */
#include "node/wire/replies_codec.h"

#include <optional>
#include <string>
#include <utility>

#include "core/base/overloaded.h"
#include "node/wire/bin_size.h"
#include "node/wire/fields.h"
#include "node/wire/keyed_record.h"

namespace quorl {
namespace {

// The shape shared by the two outcomes that carry only a text. Msgpack headers state their counts
// up front, so the 1 here must match the pairs written after it.
void write_message_outcome(MsgWriter& writer, std::string_view name, const std::string& message) {
  writer.write_array_header(2);
  writer.write_str(name);
  writer.write_map_header(1);
  writer.write_str("message");
  writer.write_str(message);
}

// With `measuring`, a Value's data is written as an empty bin.
void write_outcome(MsgWriter& writer, const Outcome& outcome, bool measuring) {
  std::visit(
      Overloaded{
          [&](const outcome::Value& value) {
            writer.write_array_header(2);
            writer.write_str("Value");
            writer.write_map_header(1);
            writer.write_str("data");
            // The empty bin still writes its own header, so reply_size only has to add what the
            // real length costs beyond that.
            writer.write_bin(measuring ? ByteView() : ByteView(value.data));
          },
          [&](const outcome::Failed& failed) {
            // The 4 counts "actor" and "key", which the helper writes, and the two pairs that
            // follow here. A field added below must raise it, or the reader would take the extra
            // key for whatever comes after the map.
            write_keyed_variant_head(writer, "Failed", 4, failed.actor, failed.key);
            writer.write_str("error");
            writer.write_str(failed.error);
            writer.write_str("message");
            writer.write_str(failed.message);
          },
          [&](const outcome::Missing& o) {
            write_keyed_variant_head(writer, "Missing", 2, o.actor, o.key);
          },
          [&](const outcome::Full& o) {
            write_keyed_variant_head(writer, "Full", 2, o.actor, o.key);
          },
          [&](const outcome::Unreached& o) {
            // A peer that knows no "reason" or "reach" skips them.
            const bool reached = o.reach != outcome::Reach::kNotTaken;
            // The count has to be known before any pair is written, so it repeats the two
            // conditions below. With no reason and kNotTaken it is 2; with a reason and kTaken it
            // is 4.
            const uint32_t fields = 2 + (o.reason.empty() ? 0 : 1) + (reached ? 1 : 0);
            write_keyed_variant_head(writer, "Unreached", fields, o.actor, o.key);
            if (!o.reason.empty()) {
              writer.write_str("reason");
              writer.write_str(o.reason);
            }
            if (reached) {
              writer.write_str("reach");
              // The enumerator's number is what travels, so renumbering Reach would change what
              // nodes tell each other.
              writer.write_uint(static_cast<uint64_t>(o.reach));
            }
          },
          [&](const outcome::Unknown& o) {
            write_keyed_variant_head(writer, "Unknown", 2, o.actor, o.key);
          },
          [&](const outcome::TooLarge& o) { write_message_outcome(writer, "TooLarge", o.message); },
          [&](const outcome::Cycle& o) { write_message_outcome(writer, "Cycle", o.message); },
      },
      outcome);
}

// Both keys are written for every outcome, because read_reply refuses a reply that lacks either
// one.
void write_reply_to(MsgWriter& writer, int64_t id, const Outcome& outcome, bool measuring) {
  writer.write_array_header(2);
  writer.write_str("Reply");
  writer.write_map_header(2);
  writer.write_str("id");
  writer.write_i64(id);
  writer.write_str("outcome");
  write_outcome(writer, outcome, measuring);
}

// Collects the fields into locals that serve any kind of outcome, then moves out those the named
// kind uses. A field that belongs to another kind is read and dropped: a "key" inside a "Value"
// has no effect.
MsgResult<Outcome> read_outcome(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  std::string actor, key, error, message, reason;
  Bytes data;
  // Kept when the map has no "reach", which is how write_outcome sends kNotTaken.
  outcome::Reach reach = outcome::Reach::kNotTaken;
  QUORL_TRY(walk_fields(reader, header.entries, [&](std::string_view field) -> MsgResult<void> {
    if (field == "actor") {
      QUORL_ASSIGN_OR_RETURN(actor, reader.read_string());
    } else if (field == "key") {
      QUORL_ASSIGN_OR_RETURN(key, reader.read_string());
    } else if (field == "error") {
      QUORL_ASSIGN_OR_RETURN(error, reader.read_string());
    } else if (field == "message") {
      QUORL_ASSIGN_OR_RETURN(message, reader.read_string());
    } else if (field == "data") {
      QUORL_ASSIGN_OR_RETURN(data, reader.read_bytes());
    } else if (field == "reason") {
      QUORL_ASSIGN_OR_RETURN(reason, reader.read_string());
    } else if (field == "reach") {
      QUORL_ASSIGN_OR_RETURN(const uint64_t number, reader.read_u64());
      // A reach this node does not know claims no more than the message going out.
      reach = number <= static_cast<uint64_t>(outcome::Reach::kTaken)
                  ? static_cast<outcome::Reach>(number)
                  : outcome::Reach::kUnanswered;
    } else {
      // Every branch must consume exactly one value; leaving this one unread would make the walk
      // take it for the next field name.
      return reader.skip_value();
    }
    return {};
  }));
  const std::string_view name = header.name;
  if (name == "Value") return Outcome(outcome::Value{std::move(data)});
  if (name == "Failed") {
    return Outcome(
        outcome::Failed{std::move(actor), std::move(key), std::move(error), std::move(message)});
  }
  if (name == "Missing") return Outcome(outcome::Missing{std::move(actor), std::move(key)});
  if (name == "Full") return Outcome(outcome::Full{std::move(actor), std::move(key)});
  if (name == "Unreached") {
    return Outcome(
        outcome::Unreached{std::move(actor), std::move(key), std::move(reason), reach});
  }
  if (name == "Unknown") return Outcome(outcome::Unknown{std::move(actor), std::move(key)});
  if (name == "TooLarge") return Outcome(outcome::TooLarge{std::move(message)});
  if (name == "Cycle") return Outcome(outcome::Cycle{std::move(message)});
  // An unknown name is refused only here, so an error inside its map is reported first.
  return fail(PayloadError::out_of_range());
}

}  // namespace

Bytes write_reply(const Reply& reply) {
  MsgWriter writer;
  write_reply_to(writer, reply.id, reply.outcome, false);
  return writer.take();
}

void write_reply_to(MsgWriter& writer, int64_t id, const Outcome& outcome) {
  write_reply_to(writer, id, outcome, false);
}

MsgResult<Reply> read_reply(ByteView payload) {
  MsgReader reader(payload);
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  if (header.name != "Reply") return fail(PayloadError::out_of_range());
  // Optionals tell a missing field from a real one: an id of 0 is valid and must not look absent.
  std::optional<int64_t> id;
  std::optional<Outcome> outcome;
  QUORL_TRY(walk_fields(reader, header.entries, [&](std::string_view field) -> MsgResult<void> {
    if (field == "id") {
      QUORL_ASSIGN_OR_RETURN(id, reader.read_i64());
    } else if (field == "outcome") {
      QUORL_ASSIGN_OR_RETURN(outcome, read_outcome(reader));
    } else {
      return reader.skip_value();
    }
    return {};
  }));
  if (!id || !outcome) return fail(PayloadError::truncated());
  return Reply{*id, std::move(*outcome)};
}

// Writes all but a Value's data into a scratch writer, so the cost grows with the texts and not
// with the data.
uint64_t reply_size(int64_t id, const Outcome& outcome) {
  MsgWriter writer;
  write_reply_to(writer, id, outcome, true);
  const auto* value = std::get_if<outcome::Value>(&outcome);
  // Adds the data and any growth of its header. For 300 bytes the empty bin took a 2-byte header
  // and the real one takes 3, so 301 is added.
  return writer.size() + (value ? bin_extra_bytes(value->data.size()) : 0);
}

uint64_t reply_size_bound(const Outcome& outcome) {
  // Room for every header, field name and the id (at most about 130 bytes
  // beside the lengths counted, each text's and bytes' header included).
  constexpr uint64_t kFixedBound = 256;
  // A Failed with texts of 5, 3, 10 and 20 bytes gives 256 + 38 = 294. A new variable-length field
  // must be added to its sum, or the result may fall below the real size.
  return kFixedBound +
         std::visit(Overloaded{
                        [](const outcome::Value& value) -> uint64_t { return value.data.size(); },
                        [](const outcome::Failed& failed) -> uint64_t {
                          return failed.actor.size() + failed.key.size() + failed.error.size() +
                                 failed.message.size();
                        },
                        [](const outcome::TooLarge& o) -> uint64_t { return o.message.size(); },
                        [](const outcome::Cycle& o) -> uint64_t { return o.message.size(); },
                        [](const outcome::Unreached& o) -> uint64_t {
                          return o.actor.size() + o.key.size() + o.reason.size();
                        },
                        [](const auto& keyed) -> uint64_t {
                          // Serves Missing, Full and Unknown; overload resolution prefers the
                          // exact lambdas above for the rest. A new outcome with an actor, a key
                          // and some further text would compile here with that text uncounted.
                          return keyed.actor.size() + keyed.key.size();
                        },
                    },
                    outcome);
}

}  // namespace quorl
