/*
 * Hands out permits as timed leases and keeps the requests that must wait in a queue. Each call of
 * handle loads the state, ends what has run out, applies the message if there is one, grants from
 * the head of the queue, and ends what has run out once more. Only then does it answer Get or
 * Renew, write the pages if the state changed, and set the next deadline. An input without a
 * message goes through the same steps, which is how expiries and overdue waits take effect without
 * a caller.
 */
#include "collections/semaphore.h"

#include <algorithm>
#include <array>

#include "collections/collection_message.h"
#include "collections/record_list.h"
#include "core/msgpack/msg_writer.h"
#include "core/base/saturating.h"

namespace quorl {
namespace {

constexpr std::string_view kNoPermits =
    "the semaphore has capacity 0 and refuses every Acquire: a key takes its capacity when it is "
    "made, from the initial of its ref: system.ref(semaphore.actor, key, "
    "initial=semaphore.Capacity(n))";

// The lease id is a view of the message bytes, so it is copied into a string before it enters the
// state.
struct SemaphoreMessage {
  std::string_view operation;
  std::optional<std::string_view> lease_id;
  std::optional<uint64_t> n;
  std::optional<double> ttl;
  std::optional<double> wait;
  std::optional<RequestRef> reply_to;
};

MsgResult<void> read_f64_or_nil_field(MsgReader& reader, std::optional<double>& out) {
  if (reader.skip_nil()) {
    out.reset();
    return {};
  }
  QUORL_ASSIGN_OR_RETURN(out, reader.read_f64());
  return {};
}

MsgResult<SemaphoreMessage> read_semaphore_message(ByteView bytes) {
  SemaphoreMessage message;
  QUORL_ASSIGN_OR_RETURN(
      message.operation,
      read_message(bytes, [&](std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "lease_id") {
          // A nil id reads like a missing one, and Acquire then makes an id itself.
          if (reader.skip_nil()) {
            message.lease_id.reset();
            return {};
          }
          QUORL_ASSIGN_OR_RETURN(message.lease_id, reader.read_str());
          return {};
        }
        if (key == "n") {
          QUORL_ASSIGN_OR_RETURN(message.n, reader.read_u64());
          return {};
        }
        if (key == "ttl") {
          QUORL_ASSIGN_OR_RETURN(message.ttl, reader.read_f64());
          return {};
        }
        if (key == "wait") return read_f64_or_nil_field(reader, message.wait);
        if (key == "reply_to") return read_ref_or_nil_field(reader, message.reply_to);
        return reader.skip_value();
      }));
  return message;
}

// A waiting request as read from the pages, before its required fields are
// checked.
struct RequestDraft {
  // Optional here, unlike in LeaseRequest, so that read_pending can tell a missing field from an
  // empty one.
  std::optional<std::string> lease_id;
  std::optional<RequestRef> reply_to;
  LeaseRequest request;
};

std::vector<Lease> read_held(const PageMap& pages) {
  // A field missing from a record keeps its default. A lease without "expires" therefore has 0.0
  // and ends at the next expire. If the page does not read, no lease is held.
  auto held = read_record_list<Lease>(
      pages, "held", [](Lease& lease, std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "lease_id") {
          QUORL_ASSIGN_OR_RETURN(lease.lease_id, reader.read_string());
        } else if (key == "token") {
          QUORL_ASSIGN_OR_RETURN(lease.token, reader.read_u64());
        } else if (key == "count") {
          QUORL_ASSIGN_OR_RETURN(lease.count, reader.read_u64());
        } else if (key == "expires") {
          QUORL_ASSIGN_OR_RETURN(lease.expires, reader.read_f64());
        } else {
          return reader.skip_value();
        }
        return {};
      });
  return held ? std::move(*held) : std::vector<Lease>{};
}

std::vector<LeaseRequest> read_pending(const PageMap& pages) {
  auto drafts = read_record_list<RequestDraft>(
      pages, "pending",
      [](RequestDraft& draft, std::string_view key, MsgReader& reader) -> MsgResult<void> {
        if (key == "lease_id") {
          QUORL_ASSIGN_OR_RETURN(draft.lease_id, reader.read_string());
        } else if (key == "reply_to") {
          return read_ref_field(reader, draft.reply_to);
        } else if (key == "count") {
          QUORL_ASSIGN_OR_RETURN(draft.request.count, reader.read_u64());
        } else if (key == "ttl") {
          QUORL_ASSIGN_OR_RETURN(draft.request.ttl, reader.read_f64());
        } else if (key == "until") {
          return read_f64_or_nil_field(reader, draft.request.until);
        } else {
          return reader.skip_value();
        }
        return {};
      });
  std::vector<LeaseRequest> pending;
  if (!drafts) return pending;
  for (RequestDraft& draft : *drafts) {
    // One request without an id or a reply_to empties the whole queue, in line with
    // read_record_list, which reads a list whole or not at all.
    if (!draft.lease_id || !draft.reply_to) return {};
    draft.request.lease_id = std::move(*draft.lease_id);
    draft.request.reply_to = std::move(*draft.reply_to);
    pending.push_back(std::move(draft.request));
  }
  return pending;
}

// A writer holding the head of a named reply: [name, {fields}].
MsgWriter named_reply(std::string_view name, uint32_t fields) {
  // The caller must write exactly `fields` key and value pairs after this, since the MessagePack
  // map header fixes their number in advance.
  MsgWriter writer;
  writer.write_array_header(2);
  writer.write_str(name);
  writer.write_map_header(fields);
  return writer;
}

Bytes acquired(std::string_view lease_id, uint64_t token) {
  MsgWriter writer = named_reply("Acquired", 2);
  writer.write_str("lease_id");
  writer.write_str(lease_id);
  writer.write_str("token");
  writer.write_uint(token);
  return writer.take();
}

Bytes denied(std::string_view lease_id) {
  MsgWriter writer = named_reply("Denied", 1);
  writer.write_str("lease_id");
  writer.write_str(lease_id);
  return writer.take();
}

// The permits left: the capacity less every held count, in 64-bit
// two's-complement arithmetic, read as signed.
int64_t available(const SemaphoreState& state) {
  // Held counts that exceed the capacity give a negative number instead of a huge one: capacity 5
  // with leases of 2 and 4 wraps around and reads as -1, so no request for a positive count fits.
  uint64_t left = state.capacity;
  for (const Lease& lease : state.held) left -= lease.count;
  return static_cast<int64_t>(left);
}

Bytes status(const SemaphoreState& state) {
  MsgWriter writer = named_reply("Status", 3);
  writer.write_str("capacity");
  writer.write_uint(state.capacity);
  writer.write_str("available");
  // Written as signed because the number can be below zero.
  writer.write_i64(available(state));
  writer.write_str("waiting");
  writer.write_uint(state.pending.size());
  return writer.take();
}

// Ends the leases whose time has run out, without a word, and refuses the
// requests whose wait is over, in queue order.
void expire(SemaphoreState& state, double now, std::vector<CollectionSend>& sends) {
  // Written as a negated test so that a lease whose expiry is NaN ends too, as does one that
  // expires exactly now.
  std::erase_if(state.held, [&](const Lease& lease) { return !(lease.expires > now); });
  std::erase_if(state.pending, [&](LeaseRequest& request) {
    // A request without a time limit never leaves the queue here. A wait that ends exactly now is
    // over.
    if (!request.until || *request.until > now) return false;
    sends.push_back({std::move(request.reply_to), denied(request.lease_id)});
    return true;
  });
}

// Grants the requests at the head of the queue while their permits are free.
void grant(SemaphoreState& state, double now, std::vector<CollectionSend>& sends) {
  while (!state.pending.empty()) {
    LeaseRequest& first = state.pending.front();
    // Stops at the first request that does not fit, even if a later one would. With 2 permits free
    // and requests for 3 and 1 waiting, neither is granted.
    if (available(state) < static_cast<int64_t>(first.count)) return;
    const uint64_t token = state.next_token;
    // Saturates at the largest value, as wrapping around to 0 would give later grants smaller
    // tokens.
    state.next_token = sat_add(token, 1);
    // The reply has to be built before the next line moves the lease id away. The lease's time
    // starts at the grant, not when the request was queued.
    sends.push_back({std::move(first.reply_to), acquired(first.lease_id, token)});
    state.held.push_back({std::move(first.lease_id), token, first.count, now + first.ttl});
    // Comes last because `first` refers to the element that is erased.
    state.pending.erase(state.pending.begin());
  }
}

// The earliest time among the leases' expiries and the requests' waits.
std::optional<double> next_deadline(const SemaphoreState& state) {
  std::optional<double> earliest;
  for (const Lease& lease : state.held) earliest = earlier_deadline(earliest, lease.expires);
  for (const LeaseRequest& request : state.pending) {
    // A request that waits without limit sets no deadline; it moves on when permits come free.
    if (request.until) earliest = earlier_deadline(earliest, *request.until);
  }
  return earliest;
}

Lease* find_held(SemaphoreState& state, std::string_view lease_id) {
  const auto lease = std::find_if(state.held.begin(), state.held.end(),
                                  [&](const Lease& held) { return held.lease_id == lease_id; });
  // The pointer is into the held list, so it must not be kept past a change to that list, such as
  // a grant.
  return lease == state.held.end() ? nullptr : &*lease;
}

}  // namespace

SemaphoreState read_semaphore(const PageMap& pages) {
  // Without a capacity page the capacity is 0, which refuses every new Acquire. Tokens start at 1.
  return {read_u64_page(pages, "capacity").value_or(0),
          read_u64_page(pages, "next_token").value_or(1), read_held(pages), read_pending(pages)};
}

PageMap semaphore_pages(const SemaphoreState& state) {
  MsgWriter held;
  held.write_array_header(static_cast<uint32_t>(state.held.size()));
  for (const Lease& lease : state.held) {
    // The number of fields here, and the 5 for a request below, must match the pairs written after
    // it.
    held.write_map_header(4);
    held.write_str("lease_id");
    held.write_str(lease.lease_id);
    held.write_str("token");
    held.write_uint(lease.token);
    held.write_str("count");
    held.write_uint(lease.count);
    held.write_str("expires");
    held.write_f64(lease.expires);
  }
  MsgWriter pending;
  pending.write_array_header(static_cast<uint32_t>(state.pending.size()));
  for (const LeaseRequest& request : state.pending) {
    pending.write_map_header(5);
    pending.write_str("lease_id");
    pending.write_str(request.lease_id);
    pending.write_str("reply_to");
    write_ref(pending, request.reply_to);
    pending.write_str("count");
    pending.write_uint(request.count);
    pending.write_str("ttl");
    pending.write_f64(request.ttl);
    pending.write_str("until");
    if (request.until) {
      pending.write_f64(*request.until);
    } else {
      // Nil stands for no time limit, and read_pending turns it back into none.
      pending.write_nil();
    }
  }
  PageMap pages;
  pages.emplace("capacity", encode_uint(state.capacity));
  pages.emplace("held", held.take());
  pages.emplace("next_token", encode_uint(state.next_token));
  pages.emplace("pending", pending.take());
  return pages;
}

std::string SemaphoreBehavior::new_lease_id() const {
  std::array<uint8_t, 16> bits;
  secure_random_(bits);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * bits.size());
  for (const uint8_t byte : bits) {
    // The high half of the byte comes first: 0xa7 becomes "a7".
    id.push_back(kDigits[byte >> 4]);
    id.push_back(kDigits[byte & 15]);
  }
  return id;
}

PageMap SemaphoreBehavior::initial_pages() const { return semaphore_pages({}); }

std::optional<CollectionOutcome> SemaphoreBehavior::handle(const PageMap& pages,
                                                           const CollectionInput& input,
                                                           double now) const {
  const SemaphoreState read = read_semaphore(pages);
  // All changes go to this copy. Returning none for a bad message drops them, and the comparison
  // at the end needs the state as it was read.
  SemaphoreState state = read;
  CollectionOutcome outcome;
  // Runs before the message is looked at, so an Acquire cannot find a lease that has already run
  // out and a Renew cannot revive one.
  expire(state, now, outcome.sends);

  // Get and Renew answer after the grants and expiries: Renew whether the
  // lease was held, Get the status.
  std::optional<RequestRef> answer_to;
  std::optional<bool> renewed;
  if (const std::optional<ByteView> bytes = message_of(input)) {
    auto message = read_semaphore_message(*bytes);
    if (!message.ok()) return std::nullopt;
    const std::string_view operation = message->operation;
    if (operation == "Get") {
      if (!message->reply_to) return std::nullopt;
      answer_to = std::move(message->reply_to);
    } else if (operation == "Acquire") {
      if (!message->reply_to || !message->n || !message->ttl) return std::nullopt;
      std::string lease_id = message->lease_id ? std::string(*message->lease_id) : new_lease_id();
      const auto count = static_cast<int64_t>(*message->n);
      // Repeating an Acquire for a held lease gives back the same token and takes no more permits;
      // its count and expiry stay as they were.
      if (const Lease* lease = find_held(state, lease_id)) {
        outcome.sends.push_back(
            {std::move(*message->reply_to), acquired(lease->lease_id, lease->token)});
      } else if (count > 0 && count <= static_cast<int64_t>(state.capacity)) {
        LeaseRequest request{std::move(*message->reply_to), std::nullopt, std::move(lease_id),
                             *message->n, *message->ttl};
        // A wait of 0 makes the end equal to now. The grant below still gets its chance, and the
        // second expire then refuses the request if it is still queued, so the caller gets an
        // answer in this same call.
        if (message->wait) request.until = now + *message->wait;
        const auto queued =
            std::find_if(state.pending.begin(), state.pending.end(),
                         [&](const LeaseRequest& q) { return q.lease_id == request.lease_id; });
        // A repeated id takes over its old place in the queue with the new count, times and
        // reply_to; the earlier reply_to gets no answer.
        if (queued != state.pending.end()) {
          *queued = std::move(request);
        } else {
          state.pending.push_back(std::move(request));
        }
      } else {
        // An earlier request under the same id is withdrawn too, without a reply of its own.
        std::erase_if(state.pending, [&](const LeaseRequest& q) { return q.lease_id == lease_id; });
        outcome.sends.push_back({std::move(*message->reply_to), denied(lease_id)});
        if (state.capacity == 0) outcome.notice = kNoPermits;
      }
    } else if (operation == "Release") {
      if (!message->lease_id) return std::nullopt;
      const std::string_view lease_id = *message->lease_id;
      // Release sends no reply, and an unknown id changes nothing. Permits it frees can go to
      // waiting requests in the grant below, within this call.
      std::erase_if(state.held, [&](const Lease& lease) { return lease.lease_id == lease_id; });
      std::erase_if(state.pending, [&](const LeaseRequest& q) { return q.lease_id == lease_id; });
    } else if (operation == "Renew") {
      // Applied also when it is told: its reply only reports.
      if (!message->lease_id || !message->ttl) return std::nullopt;
      Lease* lease = find_held(state, *message->lease_id);
      // The new time counts from now and is not added to what was left.
      if (lease) lease->expires = now + *message->ttl;
      // Noted here because grant may reallocate the held list and leave the pointer dangling.
      renewed = lease != nullptr;
      answer_to = std::move(message->reply_to);
    } else {
      return std::nullopt;
    }
  }

  grant(state, now, outcome.sends);
  // Ends leases granted or renewed with a time of 0 or less, and refuses requests whose wait was
  // already over when they were queued.
  expire(state, now, outcome.sends);
  if (answer_to) {
    outcome.sends.push_back(
        {std::move(*answer_to), renewed ? encode_bool(*renewed) : status(state)});
  }
  if (state != read) outcome.pages = semaphore_pages(state);
  outcome.deadline = next_deadline(state);
  return outcome;
}

}  // namespace quorl
