// The Owner after a round: fetching the latest state from the replica that
// holds it, writing states in parts, and the results that end an operation.
#include <algorithm>
#include <utility>

#include "core/replication/owner.h"
#include "core/replication/parts.h"
#include "core/base/saturating.h"

namespace quorl {

// Works on its own copy, so on_accepted can strip the page for the store and the caller while the
// held record keeps it.
PageMap remove_active_page(PageMap pages) {
  if (const auto active = pages.find(kActivePage); active != pages.end()) pages.erase(active);
  return pages;
}

// The phase is set before the request is built because fetch_request reads the names, source and
// part back out of it. Fetching starts at part 0 and asks for one part at a time.
RequestOutbox Owner::enter_fetching(std::vector<std::string> names, NodeId source, Stamp stamp,
                                    bool save) {
  phase_ = Fetching{std::move(names), std::move(source), std::move(stamp), 0, save, {}};
  return fetch_request();
}

RequestOutbox Owner::fetch_request() const {
  const auto& fetching = std::get<Fetching>(phase_);
  RequestOutbox outbox;
  outbox.push_back({fetching.source, FetchPages{actor_, key_, epoch_, fetching.names, fetching.part}});
  return outbox;
}

OwnerStep Owner::on_pages(Pages answer) {
  auto* fetching = std::get_if<Fetching>(&phase_);
  // Only the part being waited for counts: once part 2 is merged the phase expects part 3, so a
  // repeated part 2 is dropped here.
  if (fetching == nullptr || answer.epoch != epoch_ || answer.part != fetching->part) return {};
  // The source now holds another state than the one it promised with. Merging on would mix pages
  // of two states, so the operation ends as Fenced.
  if (answer.accepted != fetching->stamp) return end(OwnerResult::fenced());
  merge_part(fetching->fetched, std::move(answer.pages));
  if (!answer.final) {
    ++fetching->part;
    return OwnerStep::sending(fetch_request());
  }
  return activation_write(std::move(fetching->fetched), fetching->stamp, WriteKind::Resume,
                          fetching->save);
}

OwnerStep Owner::activation_write(PageMap pages, std::optional<Stamp> base, WriteKind kind, bool save) {
  // The version continues from the base, under this owner's own epoch: a base at version 7 gives
  // 8, and a key without a base starts at 1.
  version_ = base ? sat_add(base->version, 1) : 1;
  PageMap base_pages;
  // Copied before "@active" is added, so that build_write sees that page as a change when the
  // fetched state lacks it.
  if (base) base_pages = pages;
  pages.insert_or_assign(std::string(kActivePage), Bytes{});
  return OwnerStep::sending(build_write(std::move(pages), std::move(base), base_pages, kind, save));
}

RequestOutbox Owner::write_now(PageMap pages) {
  version_ = sat_add(version_, 1);
  const bool save = durable_.stores();
  // With no confirmed state there is nothing to compute a difference against, so the write goes
  // out full.
  if (held_ == nullptr) return build_write(std::move(pages), std::nullopt, {}, WriteKind::Update, save);
  // Keeps the held record alive while the new write replaces it.
  const std::shared_ptr<const WriteRecord> held = held_;
  return build_write(std::move(pages), held->stamp, held->pages, WriteKind::Update, save);
}

// Has no base, so the replicas get the tombstone as a complete state and no list of dropped pages,
// yet it still takes the next version.
RequestOutbox Owner::tombstone_write() {
  version_ = sat_add(version_, 1);
  return build_write(tombstone_page(), std::nullopt, {}, WriteKind::Update, durable_.stores());
}

// Turns a state into a record and one Accept per part and replica. With base pages a=1, b=2, c=3
// and new pages a=1, b=5, d=4, the parts carry b and d, and `dropped` names c. Without a base the
// callers pass empty base pages, so nothing is dropped and every page is sent.
RequestOutbox Owner::build_write(PageMap pages, std::optional<Stamp> base, const PageMap& base_pages,
                                 WriteKind kind, bool save) {
  auto record = std::make_shared<WriteRecord>();
  const bool full = !base;
  // A write on a base carries the pages new or different since it: cut
  // into parts, they are moved, not copied again.
  PageMap changed;
  if (!full) {
    for (const auto& [name, value] : pages) {
      const auto held = base_pages.find(name);
      if (held == base_pages.end() || held->second != value) changed.emplace(name, value);
    }
  }
  for (const auto& [name, value] : base_pages) {
    if (!has_page(pages, name)) record->dropped.push_back(name);
  }
  record->stamp = Stamp{epoch_, version_};
  record->base = std::move(base);
  record->pages = std::move(pages);
  // Set before any replica confirms, so that on_need_full can resend it. held_ moves only in
  // on_accepted, which keeps later differences based on a confirmed state.
  last_write_ = record;
  phase_ = Writing{record, {}, {}, save, kind};

  std::vector<Accept> parts = accept_parts(
      full ? parts_of(record->pages, budget_) : parts_of(std::move(changed), budget_), *record, full);
  RequestOutbox outbox;
  outbox.reserve(replicas_.size() * parts.size());
  for (size_t i = 0; i < replicas_.size(); ++i) {
    // The last replica takes the parts themselves.
    const bool last = i + 1 == replicas_.size();
    for (Accept& part : parts) {
      // Moving is sound only for the last replica: the earlier ones must copy, since the same
      // parts are still needed after them.
      outbox.push_back({replicas_[i], last ? ReplicaRequest(std::move(part)) : ReplicaRequest(part)});
    }
  }
  return outbox;
}

std::vector<Accept> Owner::accept_parts(std::vector<PageMap> parts, const WriteRecord& record,
                                        bool full) const {
  std::vector<Accept> accepts;
  accepts.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    Accept accept{
        actor_, key_, record.stamp, std::nullopt, static_cast<uint32_t>(i), last, std::move(parts[i]),
        {}};
    // Every part of a partial write names the base, but the dropped pages travel only with the
    // last one. A full write leaves both empty.
    if (!full) {
      accept.base = record.base;
      if (last) accept.dropped = record.dropped;
    }
    accepts.push_back(std::move(accept));
  }
  return accepts;
}

OwnerStep Owner::on_accepted(const Accepted& accepted) {
  auto* writing = std::get_if<Writing>(&phase_);
  // Answers to an earlier write carry another stamp and are ignored, as are late ones once the
  // phase has left Writing.
  if (writing == nullptr || accepted.stamp != writing->record->stamp || !is_replica(accepted.replica)) {
    return {};
  }
  const auto add = [](std::vector<NodeId>& nodes, const NodeId& node) {
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
  };
  if (writing->answered.empty()) {
    writing->answered.reserve(replicas_.size());
    writing->confirmed.reserve(replicas_.size());
  }
  add(writing->answered, accepted.replica);
  // A replica still receiving the key counts as answered only. When it accepts again after its
  // copy arrived, it is added here, and `answered` doesn't list it twice.
  if (!accepted.receiving) add(writing->confirmed, accepted.replica);

  if (writing->confirmed.size() >= required_) {
    // held_ shares the record, so it outlives the Writing phase. `writing` points into phase_, so
    // everything read from it must come before the switch to Idle below.
    held_ = writing->record;
    OwnerStep step;
    if (writing->save) {
      step.store = has_page(held_->pages, kDeletedPage)
                       ? StoreOperation::save_deletion(held_->stamp)
                       : StoreOperation::save_state(remove_active_page(held_->pages), held_->stamp);
    }
    // An activation's write has been confirmed, so the epoch now counts as won with the latest
    // state.
    if (writing->kind != WriteKind::Update) claimed_ = true;
    step.result = writing->kind == WriteKind::Update
                      ? OwnerResult::saved()
                      : OwnerResult::activated(remove_active_page(held_->pages),
                                               writing->kind == WriteKind::Create);
    phase_ = Idle{};
    return step;
  }
  // A replica that took the write while still receiving the key is sent it
  // again (write_again_to_receiving) rather than counted short.
  if (writing->answered.size() >= replicas_.size() && writing->confirmed.size() == writing->answered.size()) {
    return end(OwnerResult::insufficient(writing->confirmed.size(), required_));
  }
  return {};
}

RequestOutbox Owner::write_again_to_receiving() {
  auto* writing = std::get_if<Writing>(&phase_);
  if (writing == nullptr) return {};
  RequestOutbox outbox;
  std::vector<Accept> parts;
  // Taking a replica out of `answered` makes awaits() true for it again, so send_again_to covers
  // it too. Confirmed replicas stay, and the parts are cut once, at the first replica that needs
  // them.
  std::erase_if(writing->answered, [&](const NodeId& replica) {
    if (std::find(writing->confirmed.begin(), writing->confirmed.end(), replica) != writing->confirmed.end()) {
      return false;
    }
    if (parts.empty()) parts = accept_parts(parts_of(writing->record->pages, budget_), *writing->record, true);
    for (const Accept& part : parts) outbox.push_back({replica, part});
    return true;
  });
  return outbox;
}

// During a write, a replica that answered while receiving is not awaited until
// write_again_to_receiving removes it from `answered`.
bool Owner::awaits(const NodeId& replica) const {
  if (!is_replica(replica)) return false;
  if (const auto* round = std::get_if<Promising>(&phase_)) return !round->promises.contains(replica);
  if (const auto* fetching = std::get_if<Fetching>(&phase_)) return fetching->source == replica;
  if (const auto* writing = std::get_if<Writing>(&phase_)) {
    return std::find(writing->answered.begin(), writing->answered.end(), replica) == writing->answered.end();
  }
  return false;
}

RequestOutbox Owner::send_again_to(const NodeId& replica) const {
  if (!awaits(replica)) return {};
  // awaits() has already shown that `replica` is the source, so the request goes to it, for the
  // current part only; parts merged before are kept.
  if (std::holds_alternative<Fetching>(phase_)) return fetch_request();
  const auto* writing = std::get_if<Writing>(&phase_);
  if (writing == nullptr) return {};
  RequestOutbox outbox;
  // Sent as a full write even if it first went out as a difference, so it names no base the
  // replica would have to hold.
  for (Accept& part : accept_parts(parts_of(writing->record->pages, budget_), *writing->record, true)) {
    outbox.push_back({replica, std::move(part)});
  }
  return outbox;
}

// Looks at last_write_ and not at the phase, so a replica that lags behind can still get the whole
// state after the others confirmed the write and the owner went Idle. A request for an older stamp
// gets nothing.
OwnerStep Owner::on_need_full(const NeedFull& need_full) const {
  if (last_write_ == nullptr || last_write_->stamp != need_full.stamp) return {};
  if (!is_replica(need_full.replica)) return {};
  OwnerStep step;
  for (Accept& part : accept_parts(parts_of(last_write_->pages, budget_), *last_write_, true)) {
    step.outbox.push_back({need_full.replica, std::move(part)});
  }
  return step;
}

}  // namespace quorl
