/*
 * Prices pages, pieces and key entries in bytes, cuts pages into parts under a budget, joins parts
 * again and packs entries into groups. Cutting works on names and lengths alone; part_pages copies
 * the bytes of each range afterwards. merge_part undoes a cut only when it is given the parts in
 * order. Cost sums saturate, so an enormous state counts as too large and does not wrap round to a
 * small cost.
 */
#include "core/replication/parts.h"

#include <algorithm>
#include <utility>

#include "core/base/saturating.h"

namespace quorl {
namespace {

constexpr uint64_t kEntryFields = 1040;

}  // namespace

// Needs end >= start: the lengths are unsigned, and a reversed range would wrap to a huge cost.
uint64_t piece_cost(const Piece& piece) {
  return sat_add(sat_add(piece.name.size(), kPieceFraming), piece.end - piece.start);
}

uint64_t pages_cost(const PageMap& pages) {
  uint64_t cost = 0;
  for (const auto& [name, value] : pages) {
    cost = sat_add(cost, sat_add(sat_add(name.size(), value.size()), kPieceFraming));
  }
  return cost;
}

uint64_t key_entry_cost(const KeyEntry& entry) { return key_entry_cost(entry.key, pages_cost(entry.pages)); }

// A 10-byte key whose one page "." holds 100 bytes costs 10 + 1040 + (1 + 100 + 16) = 1167.
uint64_t key_entry_cost(std::string_view key, uint64_t pages) {
  return sat_add(sat_add(key.size(), kEntryFields), pages);
}

std::vector<PageSize> page_sizes(const PageMap& pages) {
  std::vector<PageSize> sizes;
  sizes.reserve(pages.size());
  for (const auto& [name, value] : pages) sizes.push_back({name, value.size()});
  return sizes;
}

// With a budget of 100 and one page "a" of 200 bytes, each piece costs 17 before its bytes, so 83
// bytes fit a part: the pieces are [0, 83), [83, 166) and [166, 200), in three parts.
std::vector<Part> split_into_parts(std::span<const PageSize> items, uint64_t budget) {
  std::vector<Part> parts(1);
  uint64_t cost = 0;
  for (const PageSize& item : items) {
    const uint64_t head = sat_add(item.name.size(), kPieceFraming);
    uint64_t start = 0;
    do {
      const uint64_t left = item.size - start;
      // A page with bytes left must fit at least one of them, or the loop would add a piece that
      // makes no progress. An empty page needs its head alone and still gets one piece, [0, 0), so
      // it is not lost.
      const uint64_t need = sat_add(head, left > 0 ? 1 : 0);
      uint64_t end;
      if (sat_add(cost, need) <= budget) {
        end = start + std::min(budget - head - cost, left);
      } else if (parts.back().empty()) {
        end = item.size;
      } else {
        parts.emplace_back();
        cost = 0;
        end = need <= budget ? start + std::min(budget - head, left) : item.size;
      }
      parts.back().push_back({item.name, start, end});
      cost = sat_add(cost, sat_add(head, end - start));
      start = end;
    } while (start < item.size);
  }
  return parts;
}

PageMap part_pages(const PageMap& pages, const Part& part) {
  PageMap out;
  for (const Piece& piece : part) {
    const auto page = pages.find(piece.name);
    if (page == pages.end() || piece.end < piece.start || piece.end > page->second.size()) continue;
    const auto first = page->second.begin() + static_cast<ptrdiff_t>(piece.start);
    const auto last = page->second.begin() + static_cast<ptrdiff_t>(piece.end);
    out.emplace(piece.name, Bytes(first, last));
  }
  return out;
}

std::vector<PageMap> parts_of(const PageMap& pages, uint64_t budget) {
  // Pages that fit one part whole are that part, as split_into_parts cuts
  // them: a copy, without the pieces.
  if (pages_cost(pages) <= budget) return {pages};
  const std::vector<PageSize> sizes = page_sizes(pages);
  std::vector<PageMap> out;
  for (const Part& part : split_into_parts(sizes, budget)) out.push_back(part_pages(pages, part));
  return out;
}

std::vector<PageMap> parts_of(PageMap&& pages, uint64_t budget) {
  if (pages_cost(pages) > budget) return parts_of(static_cast<const PageMap&>(pages), budget);
  std::vector<PageMap> out;
  // Built with push_back because returning a braced list, as the other overload does, would copy
  // the map.
  out.push_back(std::move(pages));
  return out;
}

void merge_part(PageMap& accumulated, PageMap part) {
  while (!part.empty()) {
    // The map node itself changes hands, so a page new to `accumulated` arrives without a copy of
    // its name or bytes.
    auto node = part.extract(part.begin());
    const auto held = accumulated.find(node.key());
    if (held == accumulated.end()) {
      accumulated.insert(std::move(node));
    } else {
      held->second.insert(held->second.end(), node.mapped().begin(), node.mapped().end());
    }
  }
}

PageMap tombstone_page() {
  PageMap pages;
  pages.emplace(kDeletedPage, Bytes{});
  return pages;
}

// With a budget of 3000 and entries costing 1200, 1500 and 1100, the sum reaches 2700 and then
// 3800, so the third entry opens a second group and the sum restarts at 1100.
std::vector<Group> split_into_groups(std::vector<KeyEntry> entries, uint64_t budget) {
  std::vector<Group> groups(1);
  uint64_t running = 0;
  for (KeyEntry& entry : entries) {
    const uint64_t cost = key_entry_cost(entry);
    running = sat_add(running, cost);
    if (!groups.back().empty() && running > budget) {
      groups.emplace_back();
      running = cost;
    }
    groups.back().push_back(std::move(entry));
  }
  return groups;
}

std::optional<Stamp> latest_accepted(std::span<const std::optional<Stamp>> accepted) {
  const Stamp* best = nullptr;
  for (const std::optional<Stamp>& stamp : accepted) {
    if (stamp && (best == nullptr || best->lt(*stamp))) best = &*stamp;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace quorl
