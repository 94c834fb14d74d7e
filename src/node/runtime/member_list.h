// MemberList: the cell through which a node shows its member rows to its
// host. The node task is the only writer and publishes the rows after each
// membership change; readers (the node handle, on any thread) read the latest
// rows or wait for the next publication.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "net/runtime/wait_queue.h"
#include "node/membership/member_row.h"

namespace quorl {

namespace member_list_detail {

struct State {
  std::mutex mutex;
  std::vector<MemberRow> rows;
  uint64_t version = 0;  // raised by each publication
  bool closed = false;   // the writer is gone
  WaitQueue waiters;
};

}  // namespace member_list_detail

// The reading end. A default one was never written and is closed.
class MemberList {
 public:
  MemberList();

  std::vector<MemberRow> rows() const;
  // How many publications the rows have seen.
  uint64_t version() const;
  bool closed() const;

  // Returns once the version is past `seen`: true, or false when the writer
  // is gone without a later publication.
  asio::awaitable<bool> changed_after(uint64_t seen) const;

 private:
  friend class MemberListWriter;
  explicit MemberList(std::shared_ptr<member_list_detail::State> state) : state_(std::move(state)) {}

  std::shared_ptr<member_list_detail::State> state_;
};

// The writing end; dropping it closes the cell and wakes its readers.
class MemberListWriter {
 public:
  explicit MemberListWriter(std::vector<MemberRow> rows);
  MemberListWriter(MemberListWriter&&) noexcept = default;
  MemberListWriter& operator=(MemberListWriter&&) = delete;
  ~MemberListWriter();

  MemberList reader() const { return MemberList(state_); }

  // Replaces the rows and wakes every reader that waits.
  void publish(std::vector<MemberRow> rows);

 private:
  std::shared_ptr<member_list_detail::State> state_;
};

}  // namespace quorl
