# Finds the system libraries the layers use. All come from the Debian
# packages that scripts/setup installs.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LIBB2 REQUIRED IMPORTED_TARGET libb2)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(quorl_asio INTERFACE)
target_include_directories(quorl_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio 1.22 decides between aligned_alloc and operator new by whether a C++
# standard header came before its own in the file: files that include Asio
# first would free with one what files that do not allocated with the other.
# One choice for every file.
target_compile_definitions(quorl_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED
                                                ASIO_DISABLE_STD_ALIGNED_ALLOC)
# g++ 12 follows an Asio coroutine frame from Asio's allocator to the frame's
# own sized operator delete, which hands it back to that allocator, and
# warns of a mismatch where there is none, in whichever coroutine the
# inliner happens to see it.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(quorl_asio INTERFACE -Wno-mismatched-new-delete)
endif()
# Asio 1.22 recognises C++20 coroutines under g++ only.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_definitions(quorl_asio INTERFACE ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()
target_link_libraries(quorl_asio INTERFACE Threads::Threads)
# Asio's headers are most of what a file of the run time, the transport or
# the node takes to compile: every target that uses them parses them once.
# Single-file programs, for which that would only add a step, turn it off.
target_precompile_headers(quorl_asio INTERFACE <asio/awaitable.hpp> <asio/co_spawn.hpp>
                          <asio/experimental/as_tuple.hpp> <asio/ip/tcp.hpp> <asio/steady_timer.hpp>
                          <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp>)
