// Jobs handed from a worker thread to a running asyncio loop, through a
// system's inbox against the loop's own call_soon_threadsafe, in the same
// run. Each job calls the same Python function on the loop. The inbox
// posts without the interpreter lock and wakes the loop with one byte per
// burst; call_soon_threadsafe takes the lock for every call and writes one
// byte to the loop's self-pipe each time.
//
// Besides the times, each side counts its wake-ups per job: the inbox
// Reader's calls, and the loop's reads of its self-pipe.
#include <cstdio>
#include <thread>

#include <benchmark/benchmark.h>

#include "../ratio_reporter.h"
#include "py/binding/python.h"
#include "py/binding/python_scope.h"
#include "py/bridge/inbox.h"

namespace quorl::py {
namespace {

constexpr int kJobs = 20000;

// The loop and the function the jobs call: `tick` counts the jobs that ran
// and resolves `done` with the last one.
constexpr char kSetup[] = R"(
import asyncio

class CountingLoop(asyncio.SelectorEventLoop):
    reader_calls = 0
    self_pipe_reads = 0

    def add_reader(self, fd, callback, *args):
        def counted(*called):
            self.reader_calls += 1
            return callback(*called)
        return super().add_reader(fd, counted, *args)

    def _read_from_self(self):
        self.self_pipe_reads += 1
        return super()._read_from_self()

loop = CountingLoop()
ran = 0
done = None

def tick():
    global ran
    ran += 1
    if ran == target:
        done.set_result(None)

def start(jobs):
    global ran, done, target
    ran, target, done = 0, jobs, loop.create_future()
    loop.reader_calls = loop.self_pipe_reads = 0
)";

struct Interpreter {
  Interpreter() {
    Py_InitializeEx(0);
    globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* exec = PyDict_GetItemString(PyEval_GetBuiltins(), "exec");
    PyObject* source = PyUnicode_FromString(kSetup);
    PyObject* done = PyObject_CallFunctionObjArgs(exec, source, globals, nullptr);
    Py_DECREF(source);
    if (done == nullptr) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(done);
  }

  PyObject* get(const char* name) const { return PyDict_GetItemString(globals, name); }

  void start() const {
    PyObject* started = PyObject_CallFunction(get("start"), "i", kJobs);
    Py_XDECREF(started);
  }

  // Runs the loop until the last job ran.
  void run_until_done() const {
    PyObject* finished = PyObject_CallMethod(get("loop"), "run_until_complete", "O", get("done"));
    if (finished == nullptr) {
      PyErr_Print();
      std::abort();
    }
    Py_DECREF(finished);
  }

  double per_job(const char* counter) const {
    PyObject* count = PyObject_GetAttrString(get("loop"), counter);
    const double value = PyLong_AsDouble(count);
    Py_DECREF(count);
    return value / kJobs;
  }

  PyObject* globals;
};

Interpreter& interpreter() {
  static Interpreter* made = new Interpreter;
  return *made;
}

double inbox_wakeups = 0;
double threadsafe_wakeups = 0;

void bench_inbox(benchmark::State& state) {
  Interpreter& python = interpreter();
  PythonScope scope;
  PyResult<std::shared_ptr<InboxWaker>> opened = open_inbox(python.get("loop"));
  if (!opened.ok()) {
    PyErr_Print();
    std::abort();
  }
  std::shared_ptr<InboxWaker> waker = std::move(opened).value();
  PyObject* tick = python.get("tick");
  for (auto _ : state) {
    python.start();
    std::thread worker([&] {
      for (int job = 0; job < kJobs; ++job) {
        waker->post([tick]() -> PyStatus {
          PyObject* ticked = PyObject_CallNoArgs(tick);
          if (ticked == nullptr) return raised();
          Py_DECREF(ticked);
          return {};
        });
      }
    });
    python.run_until_done();
    worker.join();
  }
  inbox_wakeups = python.per_job("reader_calls");
  state.counters["wakeups/job"] = inbox_wakeups;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kJobs);
}

void bench_call_soon_threadsafe(benchmark::State& state) {
  Interpreter& python = interpreter();
  PyObject* loop = python.get("loop");
  PyObject* tick = python.get("tick");
  for (auto _ : state) {
    python.start();
    std::thread worker([&] {
      for (int job = 0; job < kJobs; ++job) {
        PyGILState_STATE held = PyGILState_Ensure();
        PyObject* handle = PyObject_CallMethod(loop, "call_soon_threadsafe", "O", tick);
        Py_XDECREF(handle);
        PyGILState_Release(held);
      }
    });
    python.run_until_done();
    // The worker may still hold the interpreter lock for its last release.
    Py_BEGIN_ALLOW_THREADS
    worker.join();
    Py_END_ALLOW_THREADS
  }
  threadsafe_wakeups = python.per_job("self_pipe_reads");
  state.counters["wakeups/job"] = threadsafe_wakeups;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kJobs);
}

void print_summary(const RatioReporter& times) {
  if (!times.ran("inbox") || !times.ran("call_soon_threadsafe")) return;
  std::printf("\njobs per second through the inbox against call_soon_threadsafe (higher is "
              "better): %.2f\n",
              times.ratio("call_soon_threadsafe", "inbox"));
  std::printf("wake-ups per job: inbox %.4f, call_soon_threadsafe %.4f\n", inbox_wakeups,
              threadsafe_wakeups);
}

}  // namespace
}  // namespace quorl::py

int main(int argc, char** argv) {
  using namespace quorl::py;
  benchmark::RegisterBenchmark("call_soon_threadsafe", bench_call_soon_threadsafe)->UseRealTime();
  benchmark::RegisterBenchmark("inbox", bench_inbox)->UseRealTime();
  benchmark::Initialize(&argc, argv);
  quorl::RatioReporter reporter(print_summary);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
