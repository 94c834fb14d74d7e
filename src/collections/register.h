// The register collection: one optional byte value under each key, in the
// page "value" (a bin, or nil for none). Get reads it, Put stores it,
// GetAndSet swaps it, and CompareAndSet stores it only when the current value
// is the expected one byte for byte (no value matching only no value). Every
// operation answers its "reply_to".
#pragma once

#include "collections/collection.h"

namespace quorl {

class RegisterBehavior final : public CollectionBehavior {
 public:
  std::string_view name() const override { return "Register"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
};

PageMap register_pages(std::optional<ByteView> value);

}  // namespace quorl
