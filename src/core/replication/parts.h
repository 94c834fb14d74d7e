// Parts and groups: cutting a key's state into pieces that each fit one
// message, and putting them back together.
//
// A write, a fetch and a handoff all move states that can be larger than a
// message may be. The state is cut into numbered parts under a byte budget;
// a page too long for the room left in a part continues in the next one, so
// the receiver rebuilds it by appending the parts' bytes in part order. The
// handoff also packs whole key entries into groups, one message each.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/replication/ballot.h"
#include "core/replication/key_entry.h"
#include "core/replication/pages.h"

namespace quorl {

// The bytes [start, end) of the value of one page.
struct Piece {
  std::string name;
  uint64_t start = 0;
  uint64_t end = 0;

  friend bool operator==(const Piece&, const Piece&) = default;
};

// The pieces of one part, in the order they were cut.
using Part = std::vector<Piece>;

// The key entries of one handoff message, in input order.
using Group = std::vector<KeyEntry>;

// What a piece, a state and a key entry cost against a budget: every page
// or piece costs its name, its bytes and kPieceFraming bytes of framing; an
// entry adds its key and 1040 bytes for its stamp, promise and fields.
inline constexpr uint64_t kPieceFraming = 16;
uint64_t piece_cost(const Piece& piece);
uint64_t pages_cost(const PageMap& pages);
uint64_t key_entry_cost(const KeyEntry& entry);
// The same for an entry of `key` whose pages cost `pages`.
uint64_t key_entry_cost(std::string_view key, uint64_t pages);

// Every page with the length of its value, in name order.
std::vector<PageSize> page_sizes(const PageMap& pages);

// Cuts the values of `items`, in input order, into parts that each cost at
// most `budget`. A piece that cannot fit any part (a name too long for the
// budget) goes whole into a part of its own, over the budget. Never empty:
// no items give one empty part.
std::vector<Part> split_into_parts(std::span<const PageSize> items, uint64_t budget);

// The pages that one part carries: each piece's byte range under its name.
// A piece whose page is missing or shorter than its range is skipped.
PageMap part_pages(const PageMap& pages, const Part& part);

// The pages of every part of `pages` under `budget`, in part order; an empty
// state gives one empty map.
std::vector<PageMap> parts_of(const PageMap& pages, uint64_t budget);
// As above; pages that fit one part whole are moved into it.
std::vector<PageMap> parts_of(PageMap&& pages, uint64_t budget);

// Adds one part's pages to `accumulated`, appending to a page of the same
// name. Merging the parts of one cut in order rebuilds the pages cut.
void merge_part(PageMap& accumulated, PageMap part);

// The state of a deleted key: only the empty page "@deleted".
PageMap tombstone_page();

// Packs entries, in order, into groups that each cost at most `budget`; an
// entry above the budget forms a group of its own. Never empty.
std::vector<Group> split_into_groups(std::vector<KeyEntry> entries, uint64_t budget);

// The greatest of the given accepted stamps, in the stamps' partial order: a
// later stamp replaces the best so far only when it is greater, so the first
// of equal or unordered stamps stays. Nothing when none is present.
std::optional<Stamp> latest_accepted(std::span<const std::optional<Stamp>> accepted);

}  // namespace quorl
