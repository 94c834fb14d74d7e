// say: one line on standard output, flushed at once and never interleaved
// with another thread's, for the tools that tests drive through their
// output.
#pragma once

#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace quorl::testing {

inline std::mutex& output_mutex() {
  static std::mutex mutex;
  return mutex;
}

template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::lock_guard lock(output_mutex());
  fmt::print(stdout, format, std::forward<Args>(args)...);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace quorl::testing
