// Reading whole files on the threads for blocking work.
#pragma once

#include <string>

#include <asio/awaitable.hpp>

#include "core/base/bytes.h"
#include "core/base/result.h"

namespace quorl {

// The bytes of the file at `path`, or the operating system's text of why it
// cannot be read (without the path). Blocks: call it through read_file.
Result<Bytes, std::string> read_whole_file(const std::string& path);

asio::awaitable<Result<Bytes, std::string>> read_file(std::string path);

}  // namespace quorl
