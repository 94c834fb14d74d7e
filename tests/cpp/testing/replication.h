// Builders for the tests of replicated writes: nodes, stamps and page maps
// in one line each, and the state a replica store holds.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>

#include "core/replication/ballot.h"
#include "core/membership/node_id.h"
#include "core/replication/owner.h"
#include "core/replication/pages.h"
#include "core/replication/parts.h"
#include "core/replication/replica.h"
#include "testing/bytes.h"
#include "testing/nodes.h"

namespace quorl {

// Readable values in test failures.
inline void PrintTo(const Stamp& stamp, std::ostream* out) {
  *out << "round " << stamp.epoch.round << " of " << stamp.epoch.node.address.value_or("None")
       << " version " << stamp.version;
}

inline void PrintTo(const PageMap& pages, std::ostream* out) {
  *out << "{";
  for (const auto& [name, value] : pages) {
    *out << " " << name << ": ";
    if (value.size() <= 16) {
      *out << '"' << std::string(value.begin(), value.end()) << '"';
    } else {
      *out << value.size() << " bytes";
    }
  }
  *out << " }";
}

inline void PrintTo(const OwnerResult& result, std::ostream* out) {
  static constexpr const char* kNames[] = {"Activated", "Missing", "Saved", "Fenced", "Insufficient",
                                           "Failed"};
  *out << kNames[static_cast<int>(result.kind)];
  if (result.kind == OwnerResult::Kind::Failed) *out << ": " << result.error;
  if (result.kind == OwnerResult::Kind::Activated) {
    *out << (result.created ? " (created) " : " ");
    PrintTo(result.state, out);
  }
}

}  // namespace quorl

namespace quorl::testing {

// Node `i` of a test cluster: "n{i}:1" with incarnation ending in i.
inline NodeId test_node(uint8_t i) { return node_id("n" + std::to_string(i) + ":1", i); }

inline Stamp stamp_of(uint64_t round, const NodeId& node, uint64_t version) {
  return Stamp{Epoch{round, node}, version};
}

// A page map from (name, text value) pairs.
inline PageMap page_map(std::initializer_list<std::pair<std::string, std::string>> pages) {
  PageMap out;
  for (const auto& [name, value] : pages) out.emplace(name, bytes_of(value));
  return out;
}

// The whole state `replica` holds of a key: its handoff entries merged.
inline PageMap held_pages(const Replica& replica, std::string_view actor, std::string_view key) {
  PageMap pages;
  for (const KeyEntry& entry : replica.pages_of(actor, key)) merge_part(pages, entry.pages);
  return pages;
}

}  // namespace quorl::testing
