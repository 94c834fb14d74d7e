/*
 * Keeps a rendezvous: arrivals wait until as many are pending as the latest one asks for, then
 * they are answered true together. The state lives in three pages; each call of handle reads them,
 * expires what is over at the given time, applies the message if there is one, and returns the
 * replies, the changed pages and the next deadline. Released ids are remembered for a while, so an
 * arrival sent again after the release still gets true instead of starting a new wait.
 */
#include "collections/barrier.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "collections/collection_message.h"
#include "collections/record_list.h"
#include "core/msgpack/msg_writer.h"
#include "core/base/saturating.h"

namespace quorl {
namespace {

// Which fields are needed depends on the operation, so they stay optional here and handle checks
// them. The operation is a view and doesn't own its text, so the payload must outlive the message.
struct BarrierMessage {
  std::string_view operation;
  std::optional<PartyId> id;
  std::optional<int64_t> parties;
  std::optional<double> until;
  std::optional<RequestRef> reply_to;
};

MsgResult<PartyId> read_party_id(MsgReader& reader) {
  QUORL_ASSIGN_OR_RETURN(const ByteView bytes, reader.read_bin());
  PartyId id;
  // The length must match exactly before the copy: a shorter id would make memcpy read past the
  // value, a longer one would be cut silently.
  if (bytes.size() != id.size()) return fail(PayloadError::out_of_range());
  std::memcpy(id.data(), bytes.data(), id.size());
  return id;
}

MsgResult<BarrierMessage> read_barrier_message(ByteView bytes) {
  BarrierMessage message;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "id") {
          QUORL_ASSIGN_OR_RETURN(message.id, read_party_id(reader));
          return {};
        }
        if (key == "parties") {
          QUORL_ASSIGN_OR_RETURN(const int64_t parties, reader.read_i64());
          // With negatives refused here, the cast to uint64_t in arrive keeps the value.
          if (parties < 0) return fail(PayloadError::out_of_range());
          message.parties = parties;
          return {};
        }
        if (key == "until") {
          QUORL_ASSIGN_OR_RETURN(message.until, reader.read_f64());
          return {};
        }
        if (key == "reply_to") return read_ref_or_nil_field(reader, message.reply_to);
        // An unknown key is no error, but its value must be consumed so that the reader stands at
        // the next key.
        return reader.skip_value();
      }));
  return message;
}

// A waiter or a released id as read from the pages, before its required
// fields are checked.
struct PartyDraft {
  std::optional<PartyId> id;
  std::optional<RequestRef> reply_to;
  // An entry stored without a time keeps 0.0, so expire treats it as over at any now from 0 up.
  double until = 0.0;
};

MsgResult<void> read_party_field(PartyDraft& draft, std::string_view key, MsgReader& reader,
                                 bool with_reply_to) {
  if (key == "id") {
    QUORL_ASSIGN_OR_RETURN(draft.id, read_party_id(reader));
    return {};
  }
  if (key == "until") {
    QUORL_ASSIGN_OR_RETURN(draft.until, reader.read_f64());
    return {};
  }
  if (with_reply_to && key == "reply_to") return read_ref_field(reader, draft.reply_to);
  return reader.skip_value();
}

// An entry lacking its id or reply_to empties the whole list, not just its own place; an
// unreadable list also gives an empty one.
std::vector<BarrierWaiter> read_pending(const PageMap& pages) {
  auto drafts = read_record_list<PartyDraft>(
      pages, "pending", [](PartyDraft& draft, std::string_view key, MsgReader& reader) {
        return read_party_field(draft, key, reader, true);
      });
  std::vector<BarrierWaiter> pending;
  if (!drafts) return pending;
  for (PartyDraft& draft : *drafts) {
    if (!draft.id || !draft.reply_to) return {};
    pending.push_back({std::move(*draft.reply_to), *draft.id, draft.until});
  }
  return pending;
}

std::vector<BarrierPassed> read_completed(const PageMap& pages) {
  auto drafts = read_record_list<PartyDraft>(
      pages, "completed", [](PartyDraft& draft, std::string_view key, MsgReader& reader) {
        return read_party_field(draft, key, reader, false);
      });
  std::vector<BarrierPassed> completed;
  if (!drafts) return completed;
  for (const PartyDraft& draft : *drafts) {
    if (!draft.id) return {};
    completed.push_back({*draft.id, draft.until});
  }
  return completed;
}

bool has_passed(const BarrierState& state, const PartyId& id) {
  return std::any_of(state.completed.begin(), state.completed.end(),
                     [&](const BarrierPassed& passed) { return passed.id == id; });
}

// Forgets released ids whose time is over and refuses the waiters whose
// deadline has come, in list order.
void expire(BarrierState& state, double now, std::vector<CollectionSend>& sends) {
  // The negated comparison also drops an entry whose time is NaN. One whose time equals now is
  // over.
  std::erase_if(state.completed,
                [&](const BarrierPassed& passed) { return !(passed.until > now); });
  std::erase_if(state.pending, [&](BarrierWaiter& waiter) {
    if (!(now >= waiter.until)) return false;
    sends.push_back({std::move(waiter.reply_to), encode_bool(false)});
    return true;
  });
}

// Arrive; the caller has checked its fields.
void arrive(BarrierState& state, BarrierMessage& message, double now,
            std::vector<CollectionSend>& sends) {
  const PartyId& id = *message.id;
  const double until = *message.until;
  // This comes before the deadline test: a party that was released gets true even if its repeated
  // arrival comes too late.
  if (has_passed(state, id)) {
    sends.push_back({std::move(*message.reply_to), encode_bool(true)});
    return;
  }
  if (now >= until) {
    sends.push_back({std::move(*message.reply_to), encode_bool(false)});
    return;
  }
  const auto waiting = std::find_if(state.pending.begin(), state.pending.end(),
                                    [&](const BarrierWaiter& waiter) { return waiter.id == id; });
  // A repeated arrival replaces the reply target and deadline in place, so one id counts once
  // towards parties and keeps its position. The earlier target gets no answer.
  if (waiting != state.pending.end()) {
    waiting->reply_to = std::move(*message.reply_to);
    waiting->until = until;
  } else {
    state.pending.push_back({std::move(*message.reply_to), id, until});
  }
  // The count asked for by this arrival decides, and it must match exactly. With parties 3, the
  // first two arrivals return here and the third releases them all; parties 0 never matches, as at
  // least one waiter is pending by now.
  if (state.pending.size() != static_cast<uint64_t>(*message.parties)) return;
  for (BarrierWaiter& waiter : state.pending) {
    sends.push_back({std::move(waiter.reply_to), encode_bool(true)});
    // An id is remembered until its own deadline or for kBarrierMemory from now, whichever is
    // later. With now 100 and a deadline of 105, it is kept at least until 105. If the deadline is
    // NaN, fmax takes the other value.
    state.completed.push_back({waiter.id, std::fmax(waiter.until, now + kBarrierMemory)});
  }
  state.pending.clear();
  // Counts releases, not parties, and stays at the maximum instead of wrapping to 0.
  state.generation = sat_add(state.generation, 1);
}

// The earliest time among the waiters and the released ids.
std::optional<double> next_deadline(const BarrierState& state) {
  std::optional<double> earliest;
  for (const BarrierWaiter& waiter : state.pending)
    earliest = earlier_deadline(earliest, waiter.until);
  // Released ids count too, so that the deadline also covers forgetting them when nobody waits.
  for (const BarrierPassed& passed : state.completed) {
    earliest = earlier_deadline(earliest, passed.until);
  }
  return earliest;
}

}  // namespace

BarrierState read_barrier(const PageMap& pages) {
  // A missing generation page reads as 0, so empty pages give a fresh barrier.
  return {read_u64_page(pages, "generation").value_or(0), read_pending(pages),
          read_completed(pages)};
}

PageMap barrier_pages(const BarrierState& state) {
  MsgWriter completed;
  completed.write_array_header(static_cast<uint32_t>(state.completed.size()));
  for (const BarrierPassed& passed : state.completed) {
    // The header's count must equal the key and value pairs written below it, here 2 and for a
    // waiter 3; a new field has to raise it. The keys are those read_party_field looks for.
    completed.write_map_header(2);
    completed.write_str("id");
    completed.write_bin(passed.id);
    completed.write_str("until");
    completed.write_f64(passed.until);
  }
  MsgWriter pending;
  pending.write_array_header(static_cast<uint32_t>(state.pending.size()));
  for (const BarrierWaiter& waiter : state.pending) {
    pending.write_map_header(3);
    pending.write_str("id");
    pending.write_bin(waiter.id);
    pending.write_str("reply_to");
    write_ref(pending, waiter.reply_to);
    pending.write_str("until");
    pending.write_f64(waiter.until);
  }
  PageMap pages;
  pages.emplace("completed", completed.take());
  pages.emplace("generation", encode_uint(state.generation));
  pages.emplace("pending", pending.take());
  return pages;
}

PageMap BarrierBehavior::initial_pages() const { return barrier_pages({}); }

std::optional<CollectionOutcome> BarrierBehavior::handle(const PageMap& pages,
                                                         const CollectionInput& input,
                                                         double now) const {
  const BarrierState read = read_barrier(pages);
  BarrierState state = read;
  CollectionOutcome outcome;
  // Expiry runs before the message, so an overdue waiter can't help complete a group and isn't
  // counted by Waiting. Its refusal also precedes the message's own reply.
  expire(state, now, outcome.sends);

  if (const std::optional<ByteView> bytes = message_of(input)) {
    auto message = read_barrier_message(*bytes);
    // Returning nothing also discards the refusals gathered by expire; the given pages still hold
    // those waiters.
    if (!message.ok()) return std::nullopt;
    const std::string_view operation = message->operation;
    // A Cancel is applied also when it is told: its reply only reports.
    if (operation == "Arrive") {
      if (!message->reply_to || !message->id || !message->parties || !message->until) {
        return std::nullopt;
      }
      arrive(state, *message, now, outcome.sends);
    } else if (operation == "Cancel") {
      if (!message->id) return std::nullopt;
      if (message->reply_to) {
        // True tells the canceller that the id was already released and is still remembered; false
        // covers both a waiter removed now and an unknown id.
        outcome.sends.push_back(
            {std::move(*message->reply_to), encode_bool(has_passed(state, *message->id))});
      }
      std::erase_if(state.pending,
                    [&](const BarrierWaiter& waiter) { return waiter.id == *message->id; });
    } else if (operation == "Waiting") {
      if (!message->reply_to) return std::nullopt;
      outcome.sends.push_back(
          {std::move(*message->reply_to), encode_int(static_cast<int64_t>(state.pending.size()))});
    } else {
      return std::nullopt;
    }
  }

  // Pages are set only on a real change: a Waiting query with nothing expired leaves them unset.
  if (state != read) outcome.pages = barrier_pages(state);
  outcome.deadline = next_deadline(state);
  return outcome;
}

}  // namespace quorl
