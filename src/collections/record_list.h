// Pages that hold a list of records: an array of maps with str keys, such as
// the waiters of a barrier or the leases of a semaphore.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/msgpack/msg_reader.h"
#include "core/replication/pages.h"

namespace quorl {

// Reads the page `name` as an array of maps into one `Draft` per map, calling
// `read_field(draft, key, reader)` for every entry; the reader of a key it
// does not know skips the value. None when the page is absent or anything in
// it does not read: a list is read whole or not at all.
template <class Draft, class ReadField>
std::optional<std::vector<Draft>> read_record_list(const PageMap& pages, std::string_view name,
                                                   ReadField&& read_field) {
  const auto page = pages.find(name);
  if (page == pages.end()) return std::nullopt;
  MsgReader reader(page->second);
  const auto count = reader.read_array_len();
  if (!count.ok()) return std::nullopt;
  std::vector<Draft> drafts;
  drafts.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    const auto fields = reader.read_map_len();
    if (!fields.ok()) return std::nullopt;
    Draft& draft = drafts.emplace_back();
    for (uint32_t j = 0; j < *fields; ++j) {
      const auto key = reader.read_str();
      if (!key.ok() || !read_field(draft, *key, reader).ok()) return std::nullopt;
    }
  }
  return drafts;
}

}  // namespace quorl
