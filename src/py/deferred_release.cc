#include "py/deferred_release.h"

#include <mutex>
#include <vector>

namespace quorl::py {
namespace {

struct ReleaseQueue {
  std::mutex lock;
  std::vector<PyObject*> objects;
};

// Never destroyed: a worker thread may still queue while the process exits.
ReleaseQueue& release_queue() {
  static auto* queue = new ReleaseQueue;
  return *queue;
}

}  // namespace

void defer_release(PyObject* object) {
  if (object == nullptr) return;
  ReleaseQueue& queue = release_queue();
  std::lock_guard guard(queue.lock);
  queue.objects.push_back(object);
}

void release_deferred() {
  ReleaseQueue& queue = release_queue();
  for (;;) {
    std::vector<PyObject*> taken;
    {
      std::lock_guard guard(queue.lock);
      if (queue.objects.empty()) return;
      taken.swap(queue.objects);
    }
    // Released outside the lock: a finaliser may queue again.
    for (PyObject* object : taken) Py_DECREF(object);
  }
}

}  // namespace quorl::py
