#include "py/client/address_hook.h"

#include <optional>
#include <string>
#include <utility>

#include "net/runtime/oneshot.h"
#include "net/runtime/timer.h"
#include "py/binding/conversions.h"
#include "py/binding/py_ref.h"
#include "py/bridge/inbox_waker.h"
#include "py/system/system_record.h"

namespace quorl::py {
namespace {

struct HookRecord {
  std::weak_ptr<SystemRecord> system;
  std::weak_ptr<InboxWaker> waker;
  PyRef address_map;
  Duration wait;
};

// Clears the pending exception, unless it asks the program to stop.
void clear_unless_exit() {
  if (!exit_requested()) PyErr_Clear();
}

// What the map makes of `address`; the address itself when it raises or
// answers anything but a str. Its exception reaches no handler: the dial
// goes on with the address as given, as the map's contract says. Only a
// KeyboardInterrupt or SystemExit stays pending, for the job to raise.
std::string map_address(PyObject* address_map, const std::string& address) {
  PyResult<PyRef> given = new_text(address);
  if (!given.ok()) {
    clear_unless_exit();
    return address;
  }
  PyObject* arguments[2] = {nullptr, given.value().get()};
  PyRef mapped = PyRef::steal(
      PyObject_Vectorcall(address_map, arguments + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!mapped) {
    clear_unless_exit();
    return address;
  }
  if (!PyUnicode_Check(mapped.get())) return address;
  PyResult<std::string> text = read_text("address_map", mapped.get());
  if (!text.ok()) {
    clear_unless_exit();
    return address;
  }
  return std::move(text).value();
}

// Runs on the loop. A system gone by now sends nothing: the dial then goes
// on at once with the address as given.
LoopJob map_address_job(std::shared_ptr<const HookRecord> hook, std::string address,
                        OneshotSender<std::string> answer) {
  return [hook = std::move(hook), address = std::move(address),
          answer = std::move(answer)]() mutable -> PyStatus {
    if (hook->system.expired()) return {};
    std::move(answer).send(map_address(hook->address_map.get(), address));
    if (PyErr_Occurred() != nullptr) return raised();
    return {};
  };
}

asio::awaitable<std::string> await_mapped_address(std::string address,
                                                  OneshotReceiver<std::string> answer,
                                                  Duration wait) {
  std::optional<std::optional<std::string>> mapped = co_await with_timeout(wait, answer.wait());
  if (mapped && *mapped) co_return std::move(**mapped);
  co_return address;
}

asio::awaitable<std::string> given_address(std::string address) { co_return address; }

asio::awaitable<std::string> post_address_lookup(const std::shared_ptr<const HookRecord>& hook,
                                                 std::string address) {
  std::shared_ptr<InboxWaker> waker = hook->waker.lock();
  if (!waker || hook->system.expired()) return given_address(std::move(address));
  auto [sender, receiver] = make_oneshot<std::string>();
  waker->post(map_address_job(hook, address, std::move(sender)));
  return await_mapped_address(std::move(address), std::move(receiver), hook->wait);
}

}  // namespace

AddressMap make_address_hook(PyObject* address_map, const std::shared_ptr<SystemRecord>& system,
                             const std::shared_ptr<InboxWaker>& waker, Duration wait) {
  auto hook = std::make_shared<const HookRecord>(
      HookRecord{system, waker, PyRef::borrow(address_map), wait});
  return [hook](std::string address) { return post_address_lookup(hook, std::move(address)); };
}

}  // namespace quorl::py
