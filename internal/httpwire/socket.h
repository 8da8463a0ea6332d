// Blocking waits on non-blocking sockets, for the thread that does a
// connection's I/O itself: a wait ends when the socket is ready, at a
// deadline, or when another thread shuts the socket down (the way a
// connection is cut from outside).
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <string>

namespace halyx::httpwire {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// Deadline now + d, or none for a zero duration.
inline Clock::time_point deadline_after(std::chrono::nanoseconds d) {
  return d.count() > 0 ? Clock::now() + d : kNoDeadline;
}

// Waits until fd reports one of events (POLLIN, POLLOUT), an error or a
// hang-up; returns the reported events, 0 when the deadline passed first.
int wait_fd(int fd, short events, Clock::time_point deadline);

// Sends every byte of the pieces (advancing them) on a non-blocking socket,
// waiting for room whenever it is full, each wait at most `stall` (zero: as
// long as it takes). Returns 0, or the error number (ETIMEDOUT when a wait
// ran out).
int send_all(int fd, iovec* iov, int count, std::chrono::nanoseconds stall);

// "127.0.0.1:80", "[::1]:80"; an IPv4-mapped IPv6 address reads as IPv4.
std::string sockaddr_text(const sockaddr* sa);
// The peer and the local address of a connected socket, or "unknown".
std::string peer_text(int fd);
std::string local_text(int fd);

}  // namespace halyx::httpwire
