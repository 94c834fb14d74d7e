/*
 * Joins two TCP sockets of this process through a listener that is used once. listen_loopback
 * opens the listener; pair_on takes it over, connects, accepts and compares addresses before it
 * hands out both ends. Each keeps its descriptors in a Sockets, so an early return closes whatever
 * is open by then.
 */
#include "py/bridge/loopback_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quorl::py {
namespace {

// Closes the sockets it holds unless they are handed over.
class Sockets {
 public:
  ~Sockets() {
    for (int& socket : sockets_) {
      if (socket >= 0) ::close(socket);
    }
  }
  int& operator[](size_t index) { return sockets_[index]; }
  // Leaves -1 behind, which the destructor skips: the caller now has to close the descriptor.
  int release(size_t index) { return std::exchange(sockets_[index], -1); }

 private:
  int sockets_[3] = {-1, -1, -1};
};

enum { kListener, kClient, kAccepted };

// Copies errno while the return value is built, before the destructor of Sockets runs: its close
// calls may change errno.
Failure<LoopbackError> os_error() { return fail(LoopbackError{errno, false}); }

bool same_endpoint(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
         a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// The local address of `socket`, or the error of asking.
Result<sockaddr_in, LoopbackError> local_address(int socket) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  if (::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) < 0) return os_error();
  return address;
}

}  // namespace

Result<int, LoopbackError> listen_loopback() {
  Sockets sockets;
  sockets[kListener] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sockets[kListener] < 0) return os_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets bind choose a free port, which pair_on reads back with getsockname.
  address.sin_port = 0;
  if (::bind(sockets[kListener], reinterpret_cast<sockaddr*>(&address), sizeof(address)) < 0 ||
      ::listen(sockets[kListener], 1) < 0) {
    return os_error();
  }
  return sockets.release(kListener);
}

Result<LoopbackPair, LoopbackError> pair_on(int listener) {
  Sockets sockets;
  // Taken over before anything can fail, so that each return below closes the listener.
  sockets[kListener] = listener;
  QUORL_ASSIGN_OR_RETURN(sockaddr_in listening, local_address(listener));
  sockets[kClient] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sockets[kClient] < 0) return os_error();
  // The client still blocks here. The kernel completes the connection into the listener's queue
  // without an accept, so one thread can do both in turn.
  if (::connect(sockets[kClient], reinterpret_cast<sockaddr*>(&listening), sizeof(listening)) < 0) {
    return os_error();
  }
  sockaddr_in peer{};
  socklen_t peer_length = sizeof(peer);
  sockets[kAccepted] =
      ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
  if (sockets[kAccepted] < 0) return os_error();
  QUORL_ASSIGN_OR_RETURN(sockaddr_in client, local_address(sockets[kClient]));
  // The address accept reports must be the client's own. If the client has port 40002 and the peer
  // shows 51000, another connection came first; no call failed, so the error is 0.
  if (!same_endpoint(peer, client)) return fail(LoopbackError{0, true});
  const int flags = ::fcntl(sockets[kClient], F_GETFL);
  const int no_delay = 1;
  // Adds O_NONBLOCK to the flags already set. TCP_NODELAY sends small writes at once instead of
  // holding them back to be joined.
  if (flags < 0 || ::fcntl(sockets[kClient], F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::setsockopt(sockets[kClient], IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay)) < 0) {
    return os_error();
  }
  return LoopbackPair{sockets.release(kClient), sockets.release(kAccepted)};
}

}  // namespace quorl::py
