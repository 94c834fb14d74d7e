// The semaphore collection: each key a counting semaphore whose permits (its
// capacity) are handed out as leases.
//
// Acquire asks for a number of permits under a lease id, with the lease's
// time to live and an optional time to wait; it is answered Acquired with the
// lease's token once granted, or Denied. Waiting requests are served strictly
// in queue order: one that does not fit holds back those behind it. A lease
// ends by Release or when its time runs out; Renew gives it a new one. Tokens
// only grow, so a later grant has a larger token than an earlier one.
//
// A lease id is a bearer capability: whoever knows it can release or renew
// the lease. Ids the semaphore makes are 128 bits from a cryptographically
// secure source, written as 32 lowercase hexadecimal digits.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "collections/collection.h"

namespace quorl {

class SemaphoreBehavior final : public CollectionBehavior {
 public:
  // `secure_random` fills its bytes from a cryptographically secure source.
  explicit SemaphoreBehavior(std::function<void(std::span<uint8_t>)> secure_random)
      : secure_random_(std::move(secure_random)) {}

  std::string_view name() const override { return "Semaphore"; }
  PageMap initial_pages() const override;
  std::optional<CollectionOutcome> handle(const PageMap& pages, const CollectionInput& input,
                                          double now) const override;
  bool has_deadlines() const override { return true; }

 private:
  std::string new_lease_id() const;

  std::function<void(std::span<uint8_t>)> secure_random_;
};

// Times are seconds since 1970, as the `now` of the handler. Two times are
// the same only when they are equal doubles: a NaN never is. Counts are
// compared as signed numbers.
struct Lease {
  std::string lease_id;
  uint64_t token = 0;
  uint64_t count = 0;
  double expires = 0.0;

  friend bool operator==(const Lease&, const Lease&) = default;
};

struct LeaseRequest {
  RequestRef reply_to;
  std::optional<double> until;  // none: waits without limit
  std::string lease_id;
  uint64_t count = 0;
  double ttl = 0.0;

  friend bool operator==(const LeaseRequest&, const LeaseRequest&) = default;
};

struct SemaphoreState {
  uint64_t capacity = 0;
  uint64_t next_token = 1;
  std::vector<Lease> held;            // in grant order
  std::vector<LeaseRequest> pending;  // in queue order

  friend bool operator==(const SemaphoreState&, const SemaphoreState&) = default;
};

SemaphoreState read_semaphore(const PageMap& pages);
PageMap semaphore_pages(const SemaphoreState& state);

}  // namespace quorl
