// The handoff side of the replica store: a key's state as entries that fit
// a message, and the intake of the entries other nodes hand over.
#include <limits>
#include <utility>

#include "core/replication/parts.h"
#include "core/replication/replica.h"

namespace quorl {

std::vector<KeyEntry> Replica::pages_of(std::string_view actor, std::string_view key) const {
  const ReplicaEntry* entry = find(actor, key);
  if (entry == nullptr) return {};
  return entries_of(key, *entry);
}

std::vector<KeyEntry> Replica::entries_of(std::string_view key, const ReplicaEntry& entry) const {
  std::vector<KeyEntry> entries;
  // Most states fit one part whole: no cutting to do.
  if (pages_cost(entry.pages) <= budget_) {
    entries.push_back({std::string(key), entry.accepted, entry.promised, entry.pages, 0, true});
    return entries;
  }
  std::vector<PageMap> parts = parts_of(entry.pages, budget_);
  entries.reserve(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) {
    entries.push_back({std::string(key), entry.accepted, entry.promised, std::move(parts[i]),
                       static_cast<uint32_t>(i), i + 1 == parts.size()});
  }
  return entries;
}

std::vector<std::string> Replica::take_handed(IntakeState& state, std::string_view actor,
                                              uint64_t stream, uint32_t part,
                                              std::vector<KeyEntry> entries) {
  std::vector<std::string> installed;
  installed.reserve(entries.size());
  take_handed(state, actor, stream, part, entries, &installed);
  return installed;
}

void Replica::take_handed(IntakeState& state, std::string_view actor, uint64_t stream, uint32_t part,
                          std::vector<KeyEntry>& entries, std::vector<std::string>* installed) {
  if (state.stream != stream) {
    state = IntakeState{stream, std::nullopt, 0, part != 0, std::nullopt};
  } else if (part < state.next_part) {
    return;
  } else if (part != state.next_part) {
    state.lost = true;
    state.pending.reset();
  }
  state.next_part = part == std::numeric_limits<uint32_t>::max() ? part : part + 1;

  // The entries come in key order: each key's place is looked for after
  // the one installed before it.
  Entries::iterator last = entries_.end();
  // The last key installed while nothing was missing, kept once at the end.
  const std::string* whole_through = nullptr;
  for (KeyEntry& entry : entries) {
    // Most keys come whole, in one entry, with no key pending before them:
    // installed straight from the entry.
    if (!state.pending && entry.part == 0 && entry.final) {
      if (installed != nullptr) installed->push_back(entry.key);
      last = entry_after(last, actor, entry.key);
      install_into(last->second, actor, entry);
      if (!state.lost) whole_through = &last->first.key;
      continue;
    }
    std::optional<KeyEntry> candidate;
    if (state.pending && state.pending->key == entry.key &&
        uint64_t{state.pending->part} + 1 == entry.part) {
      candidate = std::move(state.pending);
      merge_part(candidate->pages, std::move(entry.pages));
      candidate->accepted = std::move(entry.accepted);
      candidate->promised = std::move(entry.promised);
      candidate->part = entry.part;
      candidate->final = entry.final;
    } else {
      if (state.pending || entry.part != 0) state.lost = true;
      if (entry.part == 0) candidate = std::move(entry);
    }
    state.pending.reset();
    if (candidate && candidate->final) {
      if (installed != nullptr) installed->push_back(candidate->key);
      last = entry_after(last, actor, candidate->key);
      install_into(last->second, actor, *candidate);
      if (!state.lost) whole_through = &last->first.key;
    } else {
      state.pending = std::move(candidate);
    }
  }
  if (whole_through != nullptr) state.whole_through = *whole_through;
}

void Replica::install_entry(std::string_view actor, KeyEntry entry) {
  ReplicaEntry& held = entry_for(actor, entry.key);
  install_into(held, actor, entry);
}

void Replica::install_into(ReplicaEntry& held, std::string_view actor, KeyEntry& entry) {
  if (entry.accepted && (!held.accepted || held.accepted->lt(*entry.accepted))) {
    held.accepted = std::move(entry.accepted);
    held.set_pages(std::move(entry.pages));
    held.staged.reset();
    if (has_page(held.pages, kDeletedPage)) {
      buried_.push_back({std::string(actor), entry.key, *held.accepted});
    }
  }
  if (entry.promised && (!held.promised || compare_epochs(*held.promised, *entry.promised) < 0)) {
    set_promised(held, std::move(*entry.promised), 0);
  }
}

}  // namespace quorl
