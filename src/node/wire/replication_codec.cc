/*
 * Turns replication messages into msgpack bytes and back. Writing visits the message's group, then
 * its kind, and puts out a name and a map whose announced size must equal the number of fields
 * written into it. Reading takes the name first: Accept and Accepted go straight into their own
 * structs, while the others are gathered into one bag of fields during the walk and built from it
 * afterwards, once it is known which fields came. Both paths share one table of field names and
 * refuse a missing required field as truncated. No state outlives a call, save the bytes in a
 * writer the caller passes in.
 */
#include "node/wire/replication_codec.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/overloaded.h"
#include "node/wire/fields.h"
#include "node/wire/keyed_record.h"
#include "node/wire/replication_fields.h"

namespace quorl {
namespace {

// The write_field overloads put out one map entry, the name and then the value, and the C++ type
// of the member picks the wire form. An Accept shows both forms of a stamp: `stamp` is a plain
// Stamp and goes out as a bare map, `base` is an optional one and goes out as nil or a named pair.
// Changing a member from one type to the other changes the bytes, though the call looks the same.
void write_field(MsgWriter& writer, std::string_view name, const Epoch& epoch) {
  writer.write_str(name);
  write_epoch(writer, epoch);
}
void write_field(MsgWriter& writer, std::string_view name, const Stamp& stamp) {
  writer.write_str(name);
  write_stamp(writer, stamp);
}
// The name is written even when the stamp is absent, with nil as its value, so the size of the map
// does not depend on it.
void write_field(MsgWriter& writer, std::string_view name, const std::optional<Stamp>& stamp) {
  writer.write_str(name);
  write_optional_stamp(writer, stamp);
}
void write_field(MsgWriter& writer, std::string_view name, const NodeId& node) {
  writer.write_str(name);
  write_node_id(writer, node);
}
// Callers widen a uint32_t with uint64_t{...} before passing it: its conversions to uint64_t and
// to bool rank alike, so beside the bool overload the plain call would be ambiguous and would not
// compile.
void write_field(MsgWriter& writer, std::string_view name, uint64_t number) {
  writer.write_str(name);
  writer.write_uint(number);
}
void write_field(MsgWriter& writer, std::string_view name, bool flag) {
  writer.write_str(name);
  writer.write_bool(flag);
}
void write_field(MsgWriter& writer, std::string_view name, const PageMap& pages) {
  writer.write_str(name);
  write_pages(writer, pages);
}
void write_field(MsgWriter& writer, std::string_view name, const std::vector<std::string>& names) {
  writer.write_str(name);
  write_string_list(writer, names);
}

// The number given to write_keyed_variant_head counts the whole map, actor and key included:
// Prepare's 3 is those two and epoch, Accept's 8 is those two and its six write_field calls. A
// field added without raising the number falls outside the map, where the reader ignores it; a
// number too high makes the reader look for fields that are not there.
void write_replica_request(MsgWriter& writer, const ReplicaRequest& request) {
  std::visit(Overloaded{
                 [&](const Prepare& m) {
                   write_keyed_variant_head(writer, "Prepare", 3, m.actor, m.key);
                   write_field(writer, "epoch", m.epoch);
                 },
                 [&](const Accept& m) {
                   write_keyed_variant_head(writer, "Accept", 8, m.actor, m.key);
                   write_field(writer, "stamp", m.stamp);
                   write_field(writer, "base", m.base);
                   write_field(writer, "part", uint64_t{m.part});
                   write_field(writer, "final", m.final);
                   write_field(writer, "pages", m.pages);
                   write_field(writer, "dropped", m.dropped);
                 },
                 [&](const FetchPages& m) {
                   write_keyed_variant_head(writer, "FetchPages", 5, m.actor, m.key);
                   write_field(writer, "epoch", m.epoch);
                   write_field(writer, "names", m.names);
                   write_field(writer, "part", uint64_t{m.part});
                 },
                 [&](const Bury& m) {
                   write_keyed_variant_head(writer, "Bury", 4, m.actor, m.key);
                   write_field(writer, "stamp", m.stamp);
                   write_field(writer, "node", m.node);
                 },
             },
             request);
}

void write_replica_answer(MsgWriter& writer, const ReplicaAnswer& answer) {
  std::visit(Overloaded{
                 [&](const Promise& m) {
                   // Without a lease to report, the message is the one a
                   // node that keeps no leases sends.
                   write_keyed_variant_head(writer, "Promise", m.leases.empty() ? 8 : 9, m.actor, m.key);
                   write_field(writer, "epoch", m.epoch);
                   write_field(writer, "replica", m.replica);
                   write_field(writer, "accepted", m.accepted);
                   // No write_field overload takes sizes or leases, so their names are written by
                   // hand, each directly before its value.
                   writer.write_str("sizes");
                   write_sizes(writer, m.sizes);
                   write_field(writer, "pages", m.pages);
                   write_field(writer, "receiving", m.receiving);
                   // Has to test the same condition as the count in the head, 8 without leases and
                   // 9 with them. If the two disagreed, the map would announce one field more or
                   // fewer than it holds.
                   if (!m.leases.empty()) {
                     writer.write_str("leases");
                     write_lease_waits(writer, m.leases);
                   }
                 },
                 [&](const Rejected& m) {
                   write_keyed_variant_head(writer, "Rejected", 4, m.actor, m.key);
                   write_field(writer, "replica", m.replica);
                   // A bare epoch map here, while the `promised` of a key entry is optional and
                   // goes out as nil or a named pair.
                   write_field(writer, "promised", m.promised);
                 },
                 [&](const Pages& m) {
                   write_keyed_variant_head(writer, "Pages", 7, m.actor, m.key);
                   write_field(writer, "epoch", m.epoch);
                   write_field(writer, "accepted", m.accepted);
                   write_field(writer, "part", uint64_t{m.part});
                   write_field(writer, "final", m.final);
                   write_field(writer, "pages", m.pages);
                 },
                 [&](const Accepted& m) {
                   write_keyed_variant_head(writer, "Accepted", 5, m.actor, m.key);
                   write_field(writer, "stamp", m.stamp);
                   write_field(writer, "replica", m.replica);
                   write_field(writer, "receiving", m.receiving);
                 },
                 [&](const NeedFull& m) {
                   write_keyed_variant_head(writer, "NeedFull", 4, m.actor, m.key);
                   write_field(writer, "stamp", m.stamp);
                   write_field(writer, "replica", m.replica);
                 },
                 [&](const Buried& m) {
                   write_keyed_variant_head(writer, "Buried", 5, m.actor, m.key);
                   write_field(writer, "stamp", m.stamp);
                   write_field(writer, "replica", m.replica);
                   write_field(writer, "receiving", m.receiving);
                 },
             },
             answer);
}

// [name, {"actor": actor, ...}]: the handoff messages carry a type, no key.
void write_handoff_head(MsgWriter& writer, std::string_view name, uint32_t fields,
                        std::string_view actor) {
  // The outer array holds two elements, the name and the map, and `fields` counts actor along with
  // what the caller writes next. RangeKeys passes 8: actor, six write_field calls and keys.
  writer.write_array_header(2);
  writer.write_str(name);
  writer.write_map_header(fields);
  writer.write_str("actor");
  writer.write_str(actor);
}

// The fields of a message that carries key entries, its list last, written
// by `write_keys`.
template <class WriteKeys>
void write_keys_message(MsgWriter& writer, const RangeKeys& m, WriteKeys&& write_keys) {
  // `m.keys` is not looked at here; the callback must put out exactly one value, the array that
  // belongs to `keys`. So write_handoff can encode the message's own list and
  // write_handoff_with_entries can copy in bytes encoded earlier, with the rest of the message
  // written by the same code.
  write_handoff_head(writer, "RangeKeys", 8, m.actor);
  write_field(writer, "replica", m.replica);
  write_field(writer, "transfer", m.transfer);
  write_field(writer, "stream", m.stream);
  write_field(writer, "part", uint64_t{m.part});
  write_field(writer, "final", m.final);
  write_field(writer, "receiving", m.receiving);
  writer.write_str("keys");
  write_keys();
}
template <class WriteKeys>
void write_keys_message(MsgWriter& writer, const HandKeys& m, WriteKeys&& write_keys) {
  // The 6 is actor, four write_field calls and keys. A HandKeys names its node under `node`, not
  // `replica`, and that is the name build_message asks for.
  write_handoff_head(writer, "HandKeys", 6, m.actor);
  write_field(writer, "node", m.node);
  write_field(writer, "stream", m.stream);
  write_field(writer, "part", uint64_t{m.part});
  write_field(writer, "final", m.final);
  writer.write_str("keys");
  write_keys();
}

void write_handoff(MsgWriter& writer, const HandoffMessage& message) {
  std::visit(Overloaded{
                 [&](const PullRange& m) {
                   write_handoff_head(writer, "PullRange", 5, m.actor);
                   write_field(writer, "node", m.node);
                   write_field(writer, "transfer", m.transfer);
                   writer.write_str("ranges");
                   write_ranges(writer, m.ranges);
                   // `after` is one of the five counted fields, so its name goes out in either
                   // case. An empty string is still written as text; nil stands for the empty
                   // optional alone.
                   writer.write_str("after");
                   if (m.after) {
                     writer.write_str(*m.after);
                   } else {
                     writer.write_nil();
                   }
                 },
                 [&](const RangeKeys& m) {
                   write_keys_message(writer, m, [&] { write_key_entries(writer, m.keys); });
                 },
                 [&](const HandKeys& m) {
                   write_keys_message(writer, m, [&] { write_key_entries(writer, m.keys); });
                 },
                 [&](const TookKeys& m) {
                   write_handoff_head(writer, "TookKeys", 4, m.actor);
                   write_field(writer, "replica", m.replica);
                   // A list of plain strings, though RangeKeys and HandKeys carry entries under
                   // the same name. The reader picks the form by the message's name.
                   write_field(writer, "keys", m.keys);
                   write_field(writer, "stream", m.stream);
                 },
             },
             message);
}

// Every field any message may carry, as the walk over the map left it.
struct Fields {
  std::string actor;
  std::string key;
  // An empty optional lets build_message tell a required field that did not come from one that
  // did. For `accepted` and `after`, which are not required, nil and a missing key end up the
  // same.
  std::optional<Epoch> epoch;
  std::optional<Epoch> promised;
  std::optional<Stamp> stamp;
  // Accept is the message that carries `base`, and read_accept does not build from Fields, so
  // build_message leaves this one alone. It is filled so that a `base` found in another message is
  // still parsed and checked; the same goes for `dropped`.
  std::optional<Stamp> base;
  std::optional<Stamp> accepted;
  std::optional<NodeId> node;
  std::optional<NodeId> replica;
  // Numbers, flags and lists need no mark of presence: a missing one keeps its default and the
  // message is built with that. A Pages without part and final reads as part 0, not final.
  uint32_t part = 0;
  uint64_t transfer = 0;
  uint64_t stream = 0;
  bool final = false;
  bool receiving = false;
  std::vector<std::string> names;
  std::vector<std::string> dropped;
  PageMap pages;
  std::vector<PageSize> sizes;
  std::vector<PointRange> ranges;
  std::optional<std::string> after;
  // Two slots, because the two forms of `keys` have different element types. One walk fills at
  // most one of them, as keys_are_names stays the same for the whole walk.
  std::vector<KeyEntry> key_entries;   // "keys" of every message but TookKeys
  std::vector<std::string> key_names;  // "keys" of TookKeys
  std::vector<LeaseWait> leases;
};

// The fields any message may carry, and kUnknown for the rest.
enum class Field {
  // A name added here also needs a case in field_of and a branch in read_field; without the branch
  // its value is skipped like that of an unknown key.
  kActor, kKey, kEpoch, kPromised, kStamp, kBase, kAccepted, kNode, kReplica, kPart, kTransfer, kStream,
  kFinal, kReceiving, kNames, kDropped, kPages, kSizes, kRanges, kKeys, kAfter, kLeases, kUnknown,
};

// Which field `name` is: told apart by its length and first letter, then
// checked whole, as every message of a write goes through here.
Field field_of(std::string_view name) {
  // The length and letters only choose a candidate; this comparison decides. `parts` has five
  // letters and begins with p, so it is held against `pages` and comes out as kUnknown.
  const auto is = [&](std::string_view known, Field field) {
    return name == known ? field : Field::kUnknown;
  };
  switch (name.size()) {
    case 3: return is("key", Field::kKey);
    case 4:
      switch (name[0]) {
        case 'b': return is("base", Field::kBase);
        case 'n': return is("node", Field::kNode);
        case 'p': return is("part", Field::kPart);
        case 'k': return is("keys", Field::kKeys);
        default: return Field::kUnknown;
      }
    case 5:
      switch (name[0]) {
        // `actor` and `after` share length and first letter, so the second letter parts them, as
        // it does `stamp` and `sizes` below. A new name that clashes in both needs such a test
        // too, or it would be compared with the wrong word and come out as unknown.
        case 'a': return name[1] == 'c' ? is("actor", Field::kActor) : is("after", Field::kAfter);
        case 'e': return is("epoch", Field::kEpoch);
        case 's': return name[1] == 't' ? is("stamp", Field::kStamp) : is("sizes", Field::kSizes);
        case 'f': return is("final", Field::kFinal);
        case 'n': return is("names", Field::kNames);
        case 'p': return is("pages", Field::kPages);
        default: return Field::kUnknown;
      }
    case 6:
      switch (name[0]) {
        case 's': return is("stream", Field::kStream);
        case 'r': return is("ranges", Field::kRanges);
        case 'l': return is("leases", Field::kLeases);
        default: return Field::kUnknown;
      }
    case 7:
      switch (name[0]) {
        case 'r': return is("replica", Field::kReplica);
        case 'd': return is("dropped", Field::kDropped);
        default: return Field::kUnknown;
      }
    case 8:
      switch (name[0]) {
        case 'p': return is("promised", Field::kPromised);
        case 'a': return is("accepted", Field::kAccepted);
        case 't': return is("transfer", Field::kTransfer);
        default: return Field::kUnknown;
      }
    case 9: return is("receiving", Field::kReceiving);
    default: return Field::kUnknown;
  }
}

// Takes one whole value off the reader whichever branch runs, so the walk stands at the next key
// afterwards. A slot is assigned, not added to, so a later `accepted` of nil empties an earlier
// one. A value of the wrong form fails the read even if the message has no use for that field.
MsgResult<void> read_field(MsgReader& reader, std::string_view field, bool keys_are_names,
                           Fields& out) {
  const Field which = field_of(field);
  if (which == Field::kActor) {
    QUORL_ASSIGN_OR_RETURN(out.actor, reader.read_string());
  } else if (which == Field::kKey) {
    QUORL_ASSIGN_OR_RETURN(out.key, reader.read_string());
  } else if (which == Field::kEpoch) {
    QUORL_ASSIGN_OR_RETURN(out.epoch, read_epoch(reader));
  } else if (which == Field::kPromised) {
    QUORL_ASSIGN_OR_RETURN(out.promised, read_epoch(reader));
  } else if (which == Field::kStamp) {
    QUORL_ASSIGN_OR_RETURN(out.stamp, read_stamp(reader));
  } else if (which == Field::kBase) {
    QUORL_ASSIGN_OR_RETURN(out.base, read_optional_stamp(reader));
  } else if (which == Field::kAccepted) {
    QUORL_ASSIGN_OR_RETURN(out.accepted, read_optional_stamp(reader));
  } else if (which == Field::kNode) {
    QUORL_ASSIGN_OR_RETURN(out.node, read_node_id(reader));
  } else if (which == Field::kReplica) {
    QUORL_ASSIGN_OR_RETURN(out.replica, read_node_id(reader));
  } else if (which == Field::kPart) {
    QUORL_ASSIGN_OR_RETURN(out.part, read_u32(reader));
  } else if (which == Field::kTransfer) {
    QUORL_ASSIGN_OR_RETURN(out.transfer, reader.read_u64());
  } else if (which == Field::kStream) {
    QUORL_ASSIGN_OR_RETURN(out.stream, reader.read_u64());
  } else if (which == Field::kFinal) {
    QUORL_ASSIGN_OR_RETURN(out.final, reader.read_bool());
  } else if (which == Field::kReceiving) {
    QUORL_ASSIGN_OR_RETURN(out.receiving, reader.read_bool());
  } else if (which == Field::kNames) {
    QUORL_ASSIGN_OR_RETURN(out.names, read_string_list(reader));
  } else if (which == Field::kDropped) {
    QUORL_ASSIGN_OR_RETURN(out.dropped, read_string_list(reader));
  } else if (which == Field::kPages) {
    QUORL_ASSIGN_OR_RETURN(out.pages, read_pages(reader));
  } else if (which == Field::kSizes) {
    QUORL_ASSIGN_OR_RETURN(out.sizes, read_sizes(reader));
  } else if (which == Field::kRanges) {
    QUORL_ASSIGN_OR_RETURN(out.ranges, read_ranges(reader));
  } else if (which == Field::kAfter) {
    QUORL_ASSIGN_OR_RETURN(out.after, reader.read_opt_string());
  } else if (which == Field::kLeases) {
    QUORL_ASSIGN_OR_RETURN(out.leases, read_lease_waits(reader));
  } else if (which == Field::kKeys && keys_are_names) {
    // This branch has to stand before the plain kKeys one, which would otherwise take TookKeys'
    // list of strings and try to read it as entries.
    QUORL_ASSIGN_OR_RETURN(out.key_names, read_string_list(reader));
  } else if (which == Field::kKeys) {
    QUORL_ASSIGN_OR_RETURN(out.key_entries, read_key_entries(reader));
  } else {
    // The value of an unknown key must be stepped over whole, or its bytes would be taken for the
    // next key.
    return reader.skip_value();
  }
  return {};
}

// A field the message being read straight does not carry: read and checked
// as read_field does for any message, then dropped, so that the same bytes
// pass or fail whichever way a message is read.
MsgResult<void> read_foreign_field(MsgReader& reader, std::string_view field) {
  // The Fields is new for each call, so nothing carries over. The `false` reads a stray `keys` as
  // entries, which is what read_replication_message passes for every name but TookKeys. An Accept
  // with an unreadable `epoch` is therefore refused, while one with a good `epoch` merely loses
  // it.
  Fields dropped;
  return read_field(reader, field, false, dropped);
}

// Accept and Accepted, the messages of every write, are read straight into
// the message, without Fields and its moves; what they accept and refuse is
// what build_message would.
MsgResult<ReplicationMessage> read_accept(MsgReader& reader, uint32_t entries) {
  // The two tags build the Accept inside both variants at once, so `m` refers to its final place
  // and the values read land where they will stay. `message` must keep this alternative for as
  // long as `m` is in use.
  ReplicationMessage message(std::in_place_type<ReplicaRequest>, std::in_place_type<Accept>);
  Accept& m = std::get<Accept>(std::get<ReplicaRequest>(message));
  // `m.stamp` is a plain Stamp and cannot show whether it was read or left at its default, so its
  // arrival is noted apart. The other fields may be missing and need no flag.
  bool has_stamp = false;
  QUORL_TRY(walk_fields(reader, entries, [&](std::string_view field) -> MsgResult<void> {
    const Field which = field_of(field);
    if (which == Field::kActor) {
      QUORL_ASSIGN_OR_RETURN(m.actor, reader.read_string());
    } else if (which == Field::kKey) {
      QUORL_ASSIGN_OR_RETURN(m.key, reader.read_string());
    } else if (which == Field::kStamp) {
      // On failure the macro leaves the lambda with the error before the flag is set, so has_stamp
      // vouches for a stamp that was read in full.
      QUORL_ASSIGN_OR_RETURN(m.stamp, read_stamp(reader));
      has_stamp = true;
    } else if (which == Field::kBase) {
      QUORL_ASSIGN_OR_RETURN(m.base, read_optional_stamp(reader));
    } else if (which == Field::kPart) {
      QUORL_ASSIGN_OR_RETURN(m.part, read_u32(reader));
    } else if (which == Field::kFinal) {
      QUORL_ASSIGN_OR_RETURN(m.final, reader.read_bool());
    } else if (which == Field::kPages) {
      QUORL_ASSIGN_OR_RETURN(m.pages, read_pages(reader));
    } else if (which == Field::kDropped) {
      QUORL_ASSIGN_OR_RETURN(m.dropped, read_string_list(reader));
    } else {
      return read_foreign_field(reader, field);
    }
    return {};
  }));
  // Checked after the walk, since the keys come in any order and the stamp may be the last of
  // them.
  if (!has_stamp) return fail(PayloadError::truncated());
  return message;
}

// Follows the scheme of read_accept, with two required fields and so two flags. Fields that an
// Accept carries but an Accepted does not, such as `part` and `pages`, are foreign here and are
// read only to be checked.
MsgResult<ReplicationMessage> read_accepted(MsgReader& reader, uint32_t entries) {
  ReplicationMessage message(std::in_place_type<ReplicaAnswer>, std::in_place_type<Accepted>);
  Accepted& m = std::get<Accepted>(std::get<ReplicaAnswer>(message));
  bool has_stamp = false;
  bool has_replica = false;
  QUORL_TRY(walk_fields(reader, entries, [&](std::string_view field) -> MsgResult<void> {
    const Field which = field_of(field);
    if (which == Field::kActor) {
      QUORL_ASSIGN_OR_RETURN(m.actor, reader.read_string());
    } else if (which == Field::kKey) {
      QUORL_ASSIGN_OR_RETURN(m.key, reader.read_string());
    } else if (which == Field::kStamp) {
      QUORL_ASSIGN_OR_RETURN(m.stamp, read_stamp(reader));
      has_stamp = true;
    } else if (which == Field::kReplica) {
      QUORL_ASSIGN_OR_RETURN(m.replica, read_node_id(reader));
      has_replica = true;
    } else if (which == Field::kReceiving) {
      QUORL_ASSIGN_OR_RETURN(m.receiving, reader.read_bool());
    } else {
      return read_foreign_field(reader, field);
    }
    return {};
  }));
  // A message with a stamp but no replica fails with the same error as one with an empty map: the
  // caller learns that something is missing, not which field.
  if (!has_stamp || !has_replica) return fail(PayloadError::truncated());
  return message;
}

// The message `name`, but for Accept and Accepted, built from the fields, or
// a missing required field.
MsgResult<ReplicationMessage> build_message(std::string_view name, Fields& f) {
  // These three lambdas wrap a message in its group and the group in ReplicationMessage, both
  // layers spelled out. The message is moved through each layer, so its strings and pages are not
  // copied on the way.
  const auto request = [](auto message) {
    return ReplicationMessage(ReplicaRequest(std::move(message)));
  };
  const auto answer = [](auto message) {
    return ReplicationMessage(ReplicaAnswer(std::move(message)));
  };
  const auto handoff = [](auto message) {
    return ReplicationMessage(HandoffMessage(std::move(message)));
  };
  const PayloadError missing = PayloadError::truncated();

  // Names that need the same fields share one test, and the dereferences in each group rely on it.
  // Building moves the contents out of `f`, so a Fields serves for one message.
  if (name == "Prepare" || name == "FetchPages" || name == "Pages") {
    if (!f.epoch) return fail(missing);
    if (name == "Prepare") {
      return request(Prepare{std::move(f.actor), std::move(f.key), std::move(*f.epoch)});
    }
    if (name == "FetchPages") {
      return request(FetchPages{std::move(f.actor), std::move(f.key), std::move(*f.epoch),
                                std::move(f.names), f.part});
    }
    return answer(Pages{std::move(f.actor), std::move(f.key), std::move(*f.epoch),
                        std::move(f.accepted), f.part, f.final, std::move(f.pages)});
  }
  if (name == "Bury") {
    if (!f.stamp || !f.node) return fail(missing);
    return request(
        Bury{std::move(f.actor), std::move(f.key), std::move(*f.stamp), std::move(*f.node)});
  }
  if (name == "Promise") {
    if (!f.epoch || !f.replica) return fail(missing);
    // When no `leases` came, f.leases is still empty, so a missing list and an empty one build the
    // same Promise, which the writer puts out with 8 fields again.
    return answer(Promise{std::move(f.actor), std::move(f.key), std::move(*f.epoch),
                          std::move(*f.replica), std::move(f.accepted), std::move(f.sizes),
                          std::move(f.pages), f.receiving, std::move(f.leases)});
  }
  if (name == "Rejected") {
    if (!f.replica || !f.promised) return fail(missing);
    return answer(Rejected{std::move(f.actor), std::move(f.key), std::move(*f.replica),
                           std::move(*f.promised)});
  }
  if (name == "NeedFull" || name == "Buried") {
    if (!f.stamp || !f.replica) return fail(missing);
    if (name == "NeedFull") {
      return answer(NeedFull{std::move(f.actor), std::move(f.key), std::move(*f.stamp),
                             std::move(*f.replica)});
    }
    return answer(Buried{std::move(f.actor), std::move(f.key), std::move(*f.stamp),
                         std::move(*f.replica), f.receiving});
  }
  if (name == "PullRange" || name == "HandKeys") {
    if (!f.node) return fail(missing);
    if (name == "PullRange") {
      // Only `node` is required: missing ranges read as an empty list, a missing transfer as 0,
      // and a missing or nil `after` as no value.
      return handoff(
          PullRange{std::move(f.actor), std::move(*f.node), f.transfer, std::move(f.ranges), std::move(f.after)});
    }
    return handoff(HandKeys{std::move(f.actor), std::move(*f.node), f.stream, f.part, f.final,
                            std::move(f.key_entries)});
  }
  if (name == "RangeKeys" || name == "TookKeys") {
    if (!f.replica) return fail(missing);
    if (name == "RangeKeys") {
      // The values are matched to members by position. transfer and stream are neighbours of one
      // type, as are final and receiving, so swapping either pair would still compile and put the
      // values in the wrong members.
      return handoff(RangeKeys{std::move(f.actor), std::move(*f.replica), f.transfer, f.stream,
                               f.part, f.final, f.receiving, std::move(f.key_entries)});
    }
    // key_names holds the list because read_replication_message sets keys_are_names for this name;
    // key_entries stays empty.
    return handoff(TookKeys{std::move(f.actor), std::move(*f.replica), std::move(f.key_names), f.stream});
  }
  // An unknown name is refused here, after the walk, so if such a message also has a broken field,
  // the field's error is the one returned. A new message needs its branch above this line.
  return fail(PayloadError::out_of_range());
}

}  // namespace

// The group picks the writer but is not itself on the wire. Reading finds it again from the
// message's name alone, so messages of different groups must not share a name.
void append_replication_message(MsgWriter& writer, const ReplicationMessage& message) {
  std::visit(Overloaded{
                 [&](const ReplicaRequest& request) { write_replica_request(writer, request); },
                 [&](const ReplicaAnswer& answer) { write_replica_answer(writer, answer); },
                 [&](const HandoffMessage& handoff) { write_handoff(writer, handoff); },
             },
             message);
}

Bytes write_replication_message(const ReplicationMessage& message) {
  MsgWriter writer;
  append_replication_message(writer, message);
  return writer.take();
}

Bytes write_handoff_with_entries(const HandoffMessage& message, uint32_t count, ByteView entries) {
  MsgWriter writer;
  // `count` goes into the array header and the bytes follow without being looked at, so the two
  // have to agree: two entries under a count of 3 would leave the reader looking for a third. A
  // count of 0 with no bytes gives an empty list.
  const auto write_keys = [&] {
    writer.write_array_header(count);
    writer.write_raw(entries);
  };
  // The arms with a named type win over the generic one, which takes PullRange and TookKeys and
  // leaves `count` and `entries` unused. In the first two arms the message's own list is not
  // written, so entries held there would be left out.
  std::visit(Overloaded{
                 [&](const RangeKeys& m) { write_keys_message(writer, m, write_keys); },
                 [&](const HandKeys& m) { write_keys_message(writer, m, write_keys); },
                 [&](const auto&) { write_handoff(writer, message); },
             },
             message);
  return writer.take();
}

MsgResult<ReplicationMessage> read_replication_message(ByteView payload) {
  MsgReader reader(payload);
  // The name stands ahead of the map, so it is known before the first field is read. That lets two
  // messages branch off early and settles which form `keys` has before the walk meets it.
  QUORL_ASSIGN_OR_RETURN(const RecordHeader header, reader.read_record_header());
  const std::string_view name = header.name;
  // These two tests must come before the general path: build_message has no branch for either name
  // and would refuse both as unknown.
  if (name == "Accept") return read_accept(reader, header.entries);
  if (name == "Accepted") return read_accepted(reader, header.entries);
  const bool keys_are_names = name == "TookKeys";
  Fields fields;
  QUORL_TRY(walk_fields(reader, header.entries, [&](std::string_view field) {
    return read_field(reader, field, keys_are_names, fields);
  }));
  return build_message(name, fields);
}

}  // namespace quorl
