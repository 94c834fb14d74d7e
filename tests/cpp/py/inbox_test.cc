// The inbox: jobs posted from worker threads run on the asyncio loop, woken
// through an eventfd, or by one byte on the loopback pair where the loop has
// no add_reader.
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loop_fixture.h"
#include "py/bridge/inbox.h"
#include "py/bridge/loopback_pair.h"
#include "testing/async.h"

namespace quorl::py {
namespace {

using testing::LoopTest;

// A job that appends `item` to `list` (borrowed: the test keeps it alive),
// so that it can be made on a thread that never touches Python.
LoopJob append_job(PyObject* list, int thread, int item) {
  return [list, thread, item]() -> PyStatus {
    PyRef entry = PyRef::steal(Py_BuildValue("(ii)", thread, item));
    if (!entry) return raised();
    return checked_status(PyList_Append(list, entry.get()));
  };
}

LoopJob nothing_job() {
  return []() -> PyStatus { return {}; };
}

// How many bytes wait on `socket`, read once some have come (a loopback
// send may reach the other end a moment after it returns), or 0 after
// kHangLimit.
int unread_bytes(int socket) {
  pollfd readable{socket, POLLIN, 0};
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(quorl::testing::kHangLimit);
  if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return 0;
  // Room for more than one byte, so a surplus wake byte is counted and not hidden behind the
  // first.
  char buffer[64];
  const ssize_t got = ::recv(socket, buffer, sizeof(buffer), MSG_DONTWAIT);
  return got < 0 ? 0 : static_cast<int>(got);
}

// Counts ".", ".." and the descriptor that opendir itself opens along with the rest, so the result
// is three too high and only the difference between two calls means anything.
size_t open_descriptors() {
  size_t count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  while (::readdir(directory) != nullptr) ++count;
  ::closedir(directory);
  return count;
}

class InboxTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    run("seen = []");
    seen = eval("seen").get();  // the test's globals keep it
  }

  std::shared_ptr<InboxWaker> open(const char* loop) {
    PyRef loop_object = eval(loop);
    PyResult<std::shared_ptr<InboxWaker>> waker = open_inbox(loop_object.get());
    EXPECT_TRUE(waker.ok()) << take_error();
    return waker.ok() ? std::move(waker).value() : nullptr;
  }

  PyObject* seen = nullptr;  // the jobs append here
};

TEST_F(InboxTest, JobsFromWorkerThreadsRunOnTheLoopInPostingOrder) {
  constexpr int kThreads = 3;
  constexpr int kJobs = 2000;
  std::shared_ptr<InboxWaker> waker = open("loop");
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      for (int job = 0; job < kJobs; ++job) waker->post(append_job(seen, thread, job));
    });
  }
  // 3 threads times 2000 jobs. The threads are joined only after this, so posting can go on while
  // the loop drains.
  run("until(lambda: len(seen) == 6000)");
  for (std::thread& thread : threads) thread.join();
  // Order is checked within a thread, not between threads: each thread's jobs are filtered out and
  // compared with 0 to 1999.
  EXPECT_EQ(shown("all([job for thread, job in seen if thread == t] == list(range(2000)) "
                  "for t in range(3))"),
            "True");
  EXPECT_EQ(shown("len(loop.readers)"), "1");
}

TEST_F(InboxTest, AFailingJobGoesToTheExceptionHandlerAndTheNextOneRuns) {
  std::shared_ptr<InboxWaker> waker = open("loop");
  std::thread poster([&] {
    waker->post(append_job(seen, 0, 1));
    waker->post([]() -> PyStatus { return raise_error(PyExc_ValueError, "a bad job"); });
    // A C++ exception must not escape into the loop; it is turned into a RuntimeError whose text
    // starts with "internal error: ".
    waker->post([]() -> PyStatus { throw std::runtime_error("the native side broke"); });
    waker->post(append_job(seen, 0, 2));
  });
  poster.join();
  run("until(lambda: len(seen) == 2)");
  EXPECT_EQ(shown("[(c['message'], repr(c['exception'])) for c in loop.handled]"),
            "[('Exception in a call the transport of quorl handed to the loop', "
            "\"ValueError('a bad job')\"), ('Exception in a call the transport of quorl handed "
            "to the loop', \"RuntimeError('internal error: the native side broke')\")]");
}

// An interrupt is held back until the queue is empty, so (0, 2) still runs. With two of them the
// first is raised and the SystemExit is lost; neither goes to the exception handler, as the empty
// loop.handled shows.
TEST_F(InboxTest, AnInterruptFromAJobIsRaisedOnceEveryJobHasRun) {
  auto queue = std::make_shared<InboxQueue>();
  queue->push(append_job(seen, 0, 1));
  queue->push([]() -> PyStatus { return raise_error(PyExc_KeyboardInterrupt, "first"); });
  queue->push([]() -> PyStatus { return raise_error(PyExc_SystemExit, "second"); });
  queue->push(append_job(seen, 0, 2));
  PyRef loop = eval("loop");
  ASSERT_FALSE(run_inbox_queue(*queue, loop.get()).ok());
  EXPECT_EQ(take_error(), "KeyboardInterrupt: first");
  EXPECT_EQ(shown("(seen, loop.handled)"), "([(0, 1), (0, 2)], [])");
}

TEST_F(InboxTest, AClosedQueueDropsItsJobsAndEveryLaterOneUnrun) {
  auto queue = std::make_shared<InboxQueue>();
  auto held = std::make_shared<int>(0);
  queue->push([held]() -> PyStatus { return {}; });
  queue->close();
  // The captured copy made the count 2 while the job was queued. Back at 1, the job has been
  // destroyed, not merely skipped; the refused push below destroys its job the same way.
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(queue->push([held]() -> PyStatus { return {}; }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(queue->take().empty());
}

TEST_F(InboxTest, TheEndOfTheInboxRunsTheQueueOnceMoreAndClosesTheBell) {
  const size_t before = open_descriptors();
  std::shared_ptr<InboxWaker> waker = open("loop");
  EXPECT_EQ(open_descriptors(), before + 1);
  waker->post(append_job(seen, 0, 1));
  // Dropping the last waker ends the inbox while a job may still be queued. The reader must run
  // that job before it removes itself from the loop and closes the descriptor.
  waker.reset();
  run("until(lambda: loop.removed)");
  // The loop's list still refers to the reader callback, so the descriptor count below cannot have
  // dropped merely because that callback was destroyed.
  EXPECT_EQ(shown("(seen, len(loop.removed), loop.readers[0] is not None)"), "([(0, 1)], 1, True)");
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(InboxTest, ASpuriousWakeLeavesTheReaderInPlace) {
  std::shared_ptr<InboxWaker> waker = open("loop");
  // Nothing to read: the reader finds no ring and an empty queue.
  run("async def wake():\n"
      "    return loop.readers[0]()\n"
      "spurious = loop.run_until_complete(wake())\n");
  // This post must still get through, which shows that the empty wake neither removed the reader
  // nor ended the inbox.
  waker->post(append_job(seen, 0, 1));
  run("until(lambda: seen)");
  EXPECT_EQ(shown("(spurious, loop.removed)"), "(None, [])");
}

TEST_F(InboxTest, AProactorLoopReadsThroughATaskOfItsOwn) {
  run("loop.close()\nloop = ProactorLike()");
  std::shared_ptr<InboxWaker> waker = open("loop");
  std::thread poster([&] {
    for (int job = 0; job < 100; ++job) waker->post(append_job(seen, 0, job));
  });
  poster.join();
  run("until(lambda: len(seen) == 100)");
  // The task that ran `until` has finished, so the one left is the inbox's reading task.
  EXPECT_EQ(shown("len(asyncio.all_tasks(loop))"), "1");
  waker->post(append_job(seen, 0, 100));
  waker.reset();
  // The end of the stream runs the last job and arms no further read.
  run("until(lambda: len(seen) == 101 and asyncio.all_tasks(loop) == {asyncio.current_task(loop)})");
  EXPECT_EQ(shown("[job for _, job in seen] == list(range(101))"), "True");
}

TEST_F(InboxTest, OneRingServesEveryPostUntilTheDrain) {
  const int descriptor = ::eventfd(0, EFD_NONBLOCK);
  ASSERT_GE(descriptor, 0);
  auto bell = std::make_shared<InboxBell>(descriptor);
  auto queue = std::make_shared<InboxQueue>();
  InboxWaker waker(queue, bell);
  auto rings = [&] {
    uint64_t count = 0;
    // An eventfd read returns the sum of the rings since the last read and resets it to 0, so two
    // posts that each rang would give 2. With no ring the non-blocking read fails and this gives
    // 0.
    return ::read(descriptor, &count, sizeof count) == sizeof count ? count : 0;
  };
  waker.post(nothing_job());
  waker.post(nothing_job());
  EXPECT_EQ(rings(), 1u);
  // take() empties the queue and disarms it, so the next post rings again; without that, a later
  // job would wait with nothing to wake the loop.
  EXPECT_EQ(queue->take().size(), 2u);
  waker.post(nothing_job());
  EXPECT_EQ(rings(), 1u);
  EXPECT_FALSE(queue->ended());
}

TEST_F(InboxTest, OneWakeByteServesEveryPostUntilTheDrain) {
  auto pair = open_loopback_pair();
  ASSERT_TRUE(pair.ok());
  auto queue = std::make_shared<InboxQueue>();
  InboxWaker waker(queue, pair.value().native_end);
  waker.post(nothing_job());
  waker.post(nothing_job());
  EXPECT_EQ(unread_bytes(pair.value().loop_end), 1);
  EXPECT_EQ(queue->take().size(), 2u);
  waker.post(nothing_job());
  EXPECT_EQ(unread_bytes(pair.value().loop_end), 1);
  ::close(pair.value().loop_end);
}

TEST_F(InboxTest, AFailedWakeSendLetsTheNextPostTryAgain) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  ::shutdown(sockets[0], SHUT_WR);
  auto queue = std::make_shared<InboxQueue>();
  InboxWaker waker(queue, sockets[0]);
  // Writing was shut down above, so the wake send fails. push() returns true when the caller has
  // to wake the loop; had the queue stayed armed, later posts would skip the wake and their jobs
  // would sit unrun.
  waker.post(nothing_job());
  EXPECT_TRUE(queue->push(nothing_job()));  // the queue was left unarmed
  ::close(sockets[1]);
}

TEST_F(InboxTest, AFullSocketCountsAsAWakeByteSent) {
  int sockets[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
  const char filler[4096] = {};
  // Fills the send buffer until a send would block, so the waker's own byte cannot be sent.
  while (::send(sockets[0], filler, sizeof(filler), MSG_DONTWAIT) > 0) {
  }
  auto queue = std::make_shared<InboxQueue>();
  InboxWaker waker(queue, sockets[0]);
  waker.post(nothing_job());
  EXPECT_FALSE(queue->push(nothing_job()));  // still armed: the unread bytes wake the loop
  ::close(sockets[1]);
}

TEST_F(InboxTest, AStrangerReachingTheListenerFirstIsRefusedAndNothingStaysOpen) {
  const size_t before = open_descriptors();
  auto listener = listen_loopback();
  ASSERT_TRUE(listener.ok());
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ASSERT_EQ(::getsockname(listener.value(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int stranger = ::socket(AF_INET, SOCK_STREAM, 0);
  // The kernel completes this connection into the listener's backlog before anything accepts it,
  // so the stranger is first in line when pair_on accepts.
  ASSERT_EQ(::connect(stranger, reinterpret_cast<sockaddr*>(&address), length), 0);
  auto pair = pair_on(listener.value());
  ASSERT_FALSE(pair.ok());
  EXPECT_TRUE(pair.error().stranger);
  ::close(stranger);
  // The test closes only the stranger's socket, so pair_on must have closed the listener and
  // whatever it opened itself, on this failing path too.
  EXPECT_EQ(open_descriptors(), before);
}

}  // namespace
}  // namespace quorl::py
