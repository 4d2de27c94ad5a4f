/*
 * Carries bytes over one non-blocking TCP socket. open() resolves the host, tries its addresses in
 * turn under one shared deadline and keeps the first that connects. Connecting, write_all() and
 * read_some() all block in wait_until(), which polls the socket together with the stop signal's
 * descriptor. They record their outcome through set_result(), but a failed read or write leaves
 * fd_ open: the owner has to call close() or open(), which closes first.
 */
#include "tcp_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "stop_signal.h"

namespace {

// The cast drops fractions, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
// spinning on 0. A deadline well past clamps to 0, and waits over a minute are cut into slices
// that wait_until() repeats.
int ms_until(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

void set_option(int fd, int level, int name, int value) {
  setsockopt(fd, level, name, &value, sizeof value);
}

// Failures of an open connection that end it: the peer went away or stopped answering.
LinkStatus status_of(int error) {
  switch (error) {
    case ECONNRESET:
    case EPIPE:
    case ECONNABORTED:
      return LinkStatus::hung_up;
    default:
      return LinkStatus::io_error;
  }
}

}  // namespace

TcpLink::TcpLink(TcpConfig config) : config_(std::move(config)) {}

TcpLink::~TcpLink() {
  close();
}

std::string TcpLink::where() const {
  return config_.address.text();
}

LinkResult TcpLink::os_failure(const char* what, int error) const {
  return LinkResult::failure(status_of(error), where() + ": " + what + ": " + os_error_text(error),
                             error);
}

bool TcpLink::open() {
  close();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int r = getaddrinfo(config_.address.host.c_str(),
                            std::to_string(config_.address.port).c_str(), &hints, &found);
  if (r != 0) {
    set_result(LinkResult::failure(LinkStatus::refused,
                                   where() + ": host does not resolve: " + gai_strerror(r)));
    return false;
  }
  // One deadline covers all addresses: if the first uses up 2900 of 3000 ms, the second has about
  // 100 left.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1, config_.connect_timeout_ms));
  LinkResult failure = LinkResult::failure(LinkStatus::refused, where() + ": no address");
  for (addrinfo* a = found; a != nullptr && fd_ < 0; a = a->ai_next) {
    if (!connect_to(a->ai_addr, static_cast<unsigned>(a->ai_addrlen), deadline, &failure)) {
      // A stop ends the search, while after any other failure the next address is tried; the last
      // attempt's failure is the one reported.
      if (failure.status == LinkStatus::stopped) break;
    }
  }
  // Freed only after the loop, because the addresses passed to connect_to() lie inside this list.
  freeaddrinfo(found);
  if (fd_ < 0) {
    set_result(failure);
    return false;
  }
  set_result(LinkResult{});
  return true;
}

bool TcpLink::connect_to(const void* address, unsigned length, Clock::time_point deadline,
                         LinkResult* failure) {
  // Non-blocking from the start, so that connect returns EINPROGRESS and the wait can be bounded
  // and stopped.
  const int fd = ::socket(static_cast<const sockaddr*>(address)->sa_family,
                          SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = os_failure("socket", errno);
    // os_failure() sorts errors of an open connection; here none existed yet, so the status
    // becomes refused.
    failure->status = LinkStatus::refused;
    return false;
  }
  set_option(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
  set_option(fd, IPPROTO_TCP, TCP_KEEPIDLE, config_.keepalive_idle_s);
  set_option(fd, IPPROTO_TCP, TCP_KEEPINTVL, config_.keepalive_interval_s);
  set_option(fd, IPPROTO_TCP, TCP_KEEPCNT, config_.keepalive_count);
  set_option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, config_.user_timeout_ms);
  // A request goes out whole at once, not held back to gather more.
  set_option(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  int error = 0;
  if (::connect(fd, static_cast<const sockaddr*>(address), length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      // Lent to wait_until(), which polls fd_, and taken back at once: the failure paths below
      // close the local fd, and fd_ must not keep a closed descriptor.
      fd_ = fd;
      const Wait w = wait_until(POLLOUT, deadline);
      fd_ = -1;
      socklen_t size = sizeof error;
      if (w == Wait::stopped) {
        ::close(fd);
        *failure = LinkResult::failure(LinkStatus::stopped, "");
        return false;
      }
      if (w == Wait::timed_out) {
        ::close(fd);
        *failure = LinkResult::failure(LinkStatus::refused,
                                       where() + ": connect: no answer within " +
                                           std::to_string(config_.connect_timeout_ms) + " ms",
                                       ETIMEDOUT);
        return false;
      }
      // Writable means only that the attempt has ended. SO_ERROR tells how, and replaces the
      // EINPROGRESS in error: 0 is a connection, ECONNREFUSED a refusal.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
    }
  }
  if (error != 0) {
    ::close(fd);
    *failure = LinkResult::failure(LinkStatus::refused,
                                   where() + ": connect: " + os_error_text(error), error);
    return false;
  }
  fd_ = fd;
  return true;
}

void TcpLink::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool TcpLink::is_open() const {
  return fd_ >= 0;
}

TcpLink::Wait TcpLink::wait_until(short events, Clock::time_point deadline) {
  const StopSignal* stop = stop_signal();
  for (;;) {
    // Tested before each poll as well, so a stop is noticed even if its descriptor could not be
    // created.
    if (stop_raised()) return Wait::stopped;
    // poll skips entries with a negative descriptor, so without a stop signal the second one does
    // nothing.
    pollfd p[2] = {{fd_, events, 0}, {stop ? stop->fd() : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, ms_until(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Wait::failed;
    }
    // A stop wins over data that is ready at the same moment.
    if (p[1].revents != 0 || stop_raised()) return Wait::stopped;
    if (r == 0 || p[0].revents == 0) {
      // poll may return after a capped slice, so the clock, not its return value, decides on a
      // time-out.
      if (Clock::now() < deadline) continue;
      return Wait::timed_out;
    }
    // Error and hang-up events count as ready too; the caller's send or recv then reports the
    // cause.
    return Wait::ready;
  }
}

bool TcpLink::write_all(const std::uint8_t* data, std::size_t length) {
  if (fd_ < 0) {
    set_result(LinkResult::failure(LinkStatus::not_open, where()));
    return false;
  }
  // Covers the whole buffer, not each piece, and is never shorter than one second.
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(1000, config_.user_timeout_ms));
  std::size_t done = 0;
  while (done < length) {
    // Without MSG_NOSIGNAL, writing to a broken connection could kill the process with SIGPIPE;
    // with it, send fails with EPIPE. It may also take only a part: 200 of 300 bytes taken means
    // the next call starts at offset 200.
    const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      set_result(os_failure("send", errno));
      return false;
    }
    // Reached when the socket's send buffer is full, so wait for room and try again.
    const Wait w = wait_until(POLLOUT, deadline);
    if (w == Wait::stopped) {
      set_result(LinkResult::failure(LinkStatus::stopped, ""));
      return false;
    }
    if (w != Wait::ready) {
      set_result(LinkResult::failure(LinkStatus::io_error, where() + ": send time-out"));
      return false;
    }
  }
  set_result(LinkResult{});
  return true;
}

std::size_t TcpLink::read_some(std::uint8_t* buffer, std::size_t capacity,
                               Clock::time_point deadline) {
  if (fd_ < 0) {
    set_result(LinkResult::failure(LinkStatus::not_open, where()));
    return 0;
  }
  for (;;) {
    const Wait w = wait_until(POLLIN, deadline);
    if (w == Wait::stopped) {
      set_result(LinkResult::failure(LinkStatus::stopped, ""));
      return 0;
    }
    if (w == Wait::timed_out) {
      set_result(LinkResult::failure(LinkStatus::timed_out, ""));
      return 0;
    }
    if (w == Wait::failed) {
      set_result(os_failure("poll", errno));
      return 0;
    }
    // capacity must be above 0: a recv for no bytes can return 0, which the test below takes for a
    // closed connection.
    const ssize_t n = ::recv(fd_, buffer, capacity, 0);
    if (n > 0) {
      set_result(LinkResult{});
      return static_cast<std::size_t>(n);
    }
    if (n == 0) {
      set_result(LinkResult::failure(LinkStatus::hung_up, where() + ": closed by the server"));
      return 0;
    }
    // A socket reported readable can still have nothing to read. The deadline stays the same, so
    // retrying does not lengthen the wait.
    if (errno == EINTR || errno == EAGAIN) continue;
    set_result(os_failure("recv", errno));
    return 0;
  }
}

void TcpLink::drop_input() {
  if (fd_ < 0) return;
  std::uint8_t junk[256];
  // Ends once nothing is left, the peer has closed or an error occurs; last_result() stays
  // untouched.
  while (::recv(fd_, junk, sizeof junk, MSG_DONTWAIT) > 0) {
  }
}
