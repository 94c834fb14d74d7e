/*
 * Reads a file block by block to its end on a blocking-pool thread, and returns its bytes or the
 * error text to the awaiting coroutine.
 */
#include "net/runtime/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "net/runtime/blocking_pool.h"

namespace quorl {

namespace {

std::string os_text(int error) { return std::generic_category().message(error); }

}  // namespace

Result<Bytes, std::string> read_whole_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(os_text(errno));
  Bytes content;
  struct stat status;
  // The size only saves reallocations: a file that reports 0 or changes length meanwhile is still
  // read until read returns 0.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) content.reserve(static_cast<size_t>(status.st_size));
  uint8_t block[65536];
  for (;;) {
    const ssize_t got = ::read(fd, block, sizeof block);
    if (got > 0) {
      content.insert(content.end(), block, block + got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      // Saved first, since close may overwrite errno.
      const int error = errno;
      ::close(fd);
      return fail(os_text(error));
    }
  }
  ::close(fd);
  return content;
}

asio::awaitable<Result<Bytes, std::string>> read_file(std::string path) {
  // The job owns the path, so it stays valid if the caller is aborted mid-read.
  auto job = [path = std::move(path)] { return read_whole_file(path); };
  return run_blocking(std::move(job));
}

}  // namespace quorl
