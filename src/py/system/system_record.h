// SystemRecord: the shared record of one ActorSystem or Client.
//
// The system's Python object holds it, and so does everything that works
// for the system (its refs, its activations, the tasks of its node), so it
// lives as long as the last of them. Python references in it may be
// dropped on any thread (PyRef defers them). Each field that changes after
// construction has its own lock, held only to read or replace the field.
// The garbage collector sees the record's Python references through its
// SystemHandle (system_handle.h).
#pragma once

#include <memory>
#include <mutex>

#include "core/backoff.h"
#include "core/duration.h"
#include "core/node_id.h"
#include "py/binding/py_ref.h"

namespace quorl {
class WorkerPool;
}

namespace quorl::py {

// The options of a system, kept as the constructor read them.
struct SystemOptions {
  Duration idle_after{60, 0};
  Duration ask_timeout{10, 0};
  Duration write_timeout{5, 0};
  Duration leave_timeout{30, 0};
  Backoff backoff{Duration{0, 100000000}, Duration{10, 0}, 2.0};

  friend bool operator==(const SystemOptions&, const SystemOptions&) = default;
};

class SystemRecord {
 public:
  // `identity` is the system's until a node starts: no address, and a
  // random incarnation. `store` may be empty, and so may `runtime`, the
  // pool of the Runtime the system was given.
  SystemRecord(SystemOptions options, NodeId identity, PyRef observer, PyRef store,
               std::shared_ptr<WorkerPool> runtime);
  ~SystemRecord();

  const SystemOptions& options() const { return options_; }
  PyObject* observer() const { return observer_.get(); }
  PyObject* store() const { return store_.get(); }
  const std::shared_ptr<WorkerPool>& runtime() const { return runtime_; }

  NodeId local_node_identity() const;

  // For the handle: the record's Python references visited, and dropped
  // once the collector found them part of a cycle no one else reaches.
  int visit_references(visitproc visit, void* arg) const;
  void drop_references();

  // The SystemHandle while one exists, borrowed; loop thread only.
  PyObject* handle = nullptr;

 private:
  const SystemOptions options_;
  PyRef observer_;
  PyRef store_;
  const std::shared_ptr<WorkerPool> runtime_;

  mutable std::mutex identity_lock_;
  NodeId identity_;
};

}  // namespace quorl::py
