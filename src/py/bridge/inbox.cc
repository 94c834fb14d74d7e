#include "py/bridge/inbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "py/binding/conversions.h"
#include "py/binding/entry.h"
#include "py/binding/native_type.h"
#include "py/bridge/callback.h"
#include "py/bridge/future_glue.h"
#include "py/bridge/loopback_pair.h"

namespace quorl::py {
namespace {

struct ReaderRecord {
  ReaderRecord(std::shared_ptr<InboxQueue> queue, PyRef loop_end)
      : queue(std::move(queue)), loop_end(std::move(loop_end)) {}
  ReaderRecord(std::shared_ptr<InboxQueue> queue, std::shared_ptr<InboxBell> bell)
      : queue(std::move(queue)), bell(std::move(bell)) {}
  ReaderRecord(ReaderRecord&&) = default;
  // The loop lets go of its reader when it closes, or when the stream
  // ended: nothing runs the queue any more.
  ~ReaderRecord() {
    if (queue) queue->close();
  }

  std::shared_ptr<InboxQueue> queue;
  PyRef loop_end;  // a non-blocking socket.socket, on a loop woken by the loopback pair
  std::shared_ptr<InboxBell> bell;  // else the eventfd the loop watches
};

ReaderRecord& reader_record(PyObject* reader) { return record_of<ReaderRecord>(reader); }

// Runs one job; a C++ exception becomes RuntimeError "internal error: ...".
PyStatus run_job(LoopJob& job) {
  try {
    return job();
  } catch (...) {
    set_error_from_current_exception();
    return raised();
  }
}

}  // namespace

void report_job_failure(PyObject* loop) {
  PyRef exception = PyRef::steal(PyErr_GetRaisedException());
  PyRef context = PyRef::steal(Py_BuildValue("{s:s,s:O}", "message", kJobFailedMessage,
                                             "exception", exception.get()));
  PyObject* handled =
      context ? PyObject_CallMethod(loop, "call_exception_handler", "O", context.get()) : nullptr;
  if (handled == nullptr) {
    PyErr_WriteUnraisable(nullptr);
    return;
  }
  Py_DECREF(handled);
}

namespace {

// Whether a read of the loop end leaves the stream open: bytes were read,
// or none were ready. Any other failure counts as the end of the stream;
// only a failure to take the length of what was read is raised.
PyResult<bool> stream_goes_on(PyObject* read) {
  if (read == nullptr) {
    const bool spurious = PyErr_ExceptionMatches(PyExc_BlockingIOError);
    PyErr_Clear();
    return spurious;
  }
  const Py_ssize_t length = PyObject_Length(read);
  if (length < 0) return raised();
  return length != 0;
}

PyStatus close_socket(PyObject* socket) {
  QUORL_TRY(checked(PyObject_CallMethod(socket, "close", nullptr)));
  return {};
}

// The loop calls it when the bell has rung: takes the rings, runs the
// queue, and once the posting end has gone, removes the reader and lets go
// of the bell.
PyResult<PyRef> bell_rang(ReaderRecord& record) {
  // Read before the jobs are taken: once the queue has ended, every job is
  // in it.
  const bool ended = record.queue->ended();
  uint64_t rings = 0;
  (void)::read(record.bell->descriptor(), &rings, sizeof rings);
  QUORL_ASSIGN_OR_RETURN(PyRef loop, running_loop());
  PyStatus ran = run_inbox_queue(*record.queue, loop.get());
  PyRef exit = ran.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  if (ended) {
    QUORL_TRY(checked(
        PyObject_CallMethod(loop.get(), "remove_reader", "i", record.bell->descriptor())));
    record.bell.reset();
  }
  if (exit) {
    PyErr_SetRaisedException(exit.release());
    return raised();
  }
  return PyRef::borrow(Py_None);
}

// The loop calls it when the loop end is readable.
PyResult<PyRef> reader_call(PyObject* self, PyObject*, PyObject*) {
  ReaderRecord& record = reader_record(self);
  if (record.bell) return bell_rang(record);
  PyRef read = PyRef::steal(PyObject_CallMethod(record.loop_end.get(), "recv", "i", 64));
  QUORL_ASSIGN_OR_RETURN(bool goes_on, stream_goes_on(read.get()));
  QUORL_ASSIGN_OR_RETURN(PyRef loop, running_loop());
  PyStatus ran = run_inbox_queue(*record.queue, loop.get());
  PyRef exit = ran.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  if (!goes_on) {
    QUORL_TRY(checked(
        PyObject_CallMethod(loop.get(), "remove_reader", "O", record.loop_end.get())));
    QUORL_TRY(close_socket(record.loop_end.get()));
  }
  if (exit) {
    PyErr_SetRaisedException(exit.release());
    return raised();
  }
  return PyRef::borrow(Py_None);
}

PyType_Slot reader_slots[] = {
    {Py_tp_doc, const_cast<char*>(
         "The end of an inbox on the loop, which runs the queue each time the socket wakes it.")},
    {Py_tp_dealloc, slot(entry<&dealloc_native<ReaderRecord>>)},
    {Py_tp_call, slot(entry<&reader_call>)},
    {0, nullptr},
};

PyType_Spec reader_spec = {
    "quorl._quorl.Reader", sizeof(NativeObject<ReaderRecord>), 0, kFinalClass, reader_slots,
};

TypeCell reader_type(reader_spec);

PyStatus proactor_reader(PyObject* reader, PyObject* loop);

// The end of one proactor read: runs the queue, then arms the next read or,
// at the end of the stream, closes the loop end.
PyStatus proactor_read_done(PyRef reader, PyObject* task) {
  PyRef read = PyRef::steal(PyObject_CallMethod(task, "result", nullptr));
  bool goes_on = false;
  if (read) {
    const Py_ssize_t length = PyObject_Length(read.get());
    goes_on = length > 0;
  }
  PyErr_Clear();
  QUORL_ASSIGN_OR_RETURN(PyRef loop, running_loop());
  ReaderRecord& record = reader_record(reader.get());
  PyStatus ran = run_inbox_queue(*record.queue, loop.get());
  PyRef exit = ran.ok() ? PyRef() : PyRef::steal(PyErr_GetRaisedException());
  QUORL_TRY(goes_on ? proactor_reader(reader.get(), loop.get())
                    : close_socket(record.loop_end.get()));
  if (exit) {
    PyErr_SetRaisedException(exit.release());
    return raised();
  }
  return {};
}

// Arms one read of the loop end as a task on the loop.
PyStatus proactor_reader(PyObject* reader, PyObject* loop) {
  QUORL_ASSIGN_OR_RETURN(PyRef receive, checked(PyObject_CallMethod(
                                            loop, "sock_recv", "Oi",
                                            reader_record(reader).loop_end.get(), 64)));
  QUORL_ASSIGN_OR_RETURN(PyRef task,
                         checked(PyObject_CallMethod(loop, "create_task", "O", receive.get())));
  return add_done_callback_with(
      task.get(), [reader = PyRef::borrow(reader)](PyObject* args) mutable -> PyStatus {
        return proactor_read_done(std::move(reader), PyTuple_GetItem(args, 0));
      });
}

// A socket.socket over `descriptor`, in non-blocking mode; the descriptor
// is closed when that fails.
PyResult<PyRef> wrap_wake_socket(int descriptor) {
  PyResult<PyRef> socket_class = import_attribute("socket", "socket");
  PyRef socket;
  if (socket_class.ok()) {
    PyRef keywords = PyRef::steal(Py_BuildValue("{s:i}", "fileno", descriptor));
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (keywords && no_args) {
      socket = PyRef::steal(PyObject_Call(socket_class.value().get(), no_args.get(),
                                          keywords.get()));
    }
  }
  if (!socket) {
    ::close(descriptor);
    return raised();
  }
  QUORL_TRY(checked(PyObject_CallMethod(socket.get(), "setblocking", "O", Py_False)));
  return socket;
}

Failure<PyErrorSet> raise_loopback_error(const LoopbackError& error) {
  if (error.stranger) {
    return raise_error(PyExc_OSError,
                       "another connection reached the loopback listener of the inbox first");
  }
  errno = error.error;
  PyErr_SetFromErrno(PyExc_OSError);
  return raised();
}

// Registers `reader` for the loop end: add_reader, or a proactor read where
// the loop has no add_reader.
PyStatus register_reader(PyObject* loop, PyObject* reader) {
  PyObject* added =
      PyObject_CallMethod(loop, "add_reader", "OO", reader_record(reader).loop_end.get(), reader);
  if (added != nullptr) {
    Py_DECREF(added);
    return {};
  }
  if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return raised();
  PyErr_Clear();
  return proactor_reader(reader, loop);
}

}  // namespace

PyStatus run_inbox_queue(InboxQueue& queue, PyObject* loop) {
  std::vector<LoopJob> jobs = queue.take();
  PyRef exit;
  for (LoopJob& job : jobs) {
    if (!run_job(job).ok()) {
      if (!exit_requested()) {
        report_job_failure(loop);
      } else if (!exit) {
        exit = PyRef::steal(PyErr_GetRaisedException());
      } else {
        PyErr_Clear();
      }
    }
    job = LoopJob();
  }
  if (!exit) return {};
  PyErr_SetRaisedException(exit.release());
  return raised();
}

namespace {

// An inbox woken through an eventfd that the loop watches with add_reader:
// no TCP between two threads of one process. nullptr, with no error set, on
// a loop without add_reader.
PyResult<std::shared_ptr<InboxWaker>> open_bell_inbox(PyObject* loop) {
  const int descriptor = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (descriptor < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return raised();
  }
  auto bell = std::make_shared<InboxBell>(descriptor);
  auto queue = std::make_shared<InboxQueue>();
  QUORL_ASSIGN_OR_RETURN(PyTypeObject * type, reader_type.get());
  QUORL_ASSIGN_OR_RETURN(PyRef reader, allocate(type, ReaderRecord(queue, bell)));
  PyObject* added = PyObject_CallMethod(loop, "add_reader", "iO", descriptor, reader.get());
  if (added == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_NotImplementedError)) return raised();
    PyErr_Clear();
    return std::shared_ptr<InboxWaker>();
  }
  Py_DECREF(added);
  return std::make_shared<InboxWaker>(std::move(queue), std::move(bell));
}

}  // namespace

PyResult<std::shared_ptr<InboxWaker>> open_inbox(PyObject* loop) {
  QUORL_ASSIGN_OR_RETURN(std::shared_ptr<InboxWaker> rung, open_bell_inbox(loop));
  if (rung) return rung;
  Result<LoopbackPair, LoopbackError> pair = open_loopback_pair();
  if (!pair.ok()) return raise_loopback_error(pair.error());
  const int native_end = pair.value().native_end;
  PyResult<PyRef> loop_end = wrap_wake_socket(pair.value().loop_end);
  if (!loop_end.ok()) {
    ::close(native_end);
    return raised();
  }
  auto queue = std::make_shared<InboxQueue>();
  PyResult<PyTypeObject*> type = reader_type.get();
  PyResult<PyRef> reader =
      type.ok() ? allocate(type.value(), ReaderRecord(queue, loop_end.value().clone()))
                : PyResult<PyRef>(raised());
  if (!reader.ok() || !register_reader(loop, reader.value().get()).ok()) {
    ::close(native_end);
    PyRef raised_error = PyRef::steal(PyErr_GetRaisedException());
    if (!close_socket(loop_end.value().get()).ok()) PyErr_Clear();
    PyErr_SetRaisedException(raised_error.release());
    return raised();
  }
  return std::make_shared<InboxWaker>(std::move(queue), native_end);
}

}  // namespace quorl::py
