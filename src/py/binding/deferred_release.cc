#include "py/binding/deferred_release.h"

#include <atomic>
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
  releases_waiting.store(true, std::memory_order_release);
}

void release_deferred() {
  // An object queued after this test is released by a later call.
  if (!releases_pending()) return;
  ReleaseQueue& queue = release_queue();
  for (;;) {
    std::vector<PyObject*> taken;
    {
      std::lock_guard guard(queue.lock);
      releases_waiting.store(false, std::memory_order_relaxed);
      if (queue.objects.empty()) return;
      taken.swap(queue.objects);
    }
    // Released outside the lock: a finaliser may queue again.
    for (PyObject* object : taken) Py_DECREF(object);
  }
}

}  // namespace quorl::py
