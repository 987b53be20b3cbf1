/*
 * Wraps POSIX socket calls so that each failure comes back as a NetError whose kind is chosen from
 * errno, and builds the buffered ConnReader on a Socket it only refers to. ConnReader reads go
 * through read_with_deadline. It first tries a non-blocking recv, and only on WouldBlock does it
 * set SO_RCVTIMEO to the deadline's per-read slice and block. It retries interrupted and timed-out
 * reads until the deadline passes. ConnReader's pos_ and len_ track one buffer: fill resets both,
 * and read_some and read_once drain buffered bytes before touching the socket. Writes use sendmsg
 * with two iovecs, so a head and a body can leave in one call.
 */
#include "net.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace brindlex {

// Errno values not listed below fall to Other, and os_code keeps the raw value in every case.
NetError errno_error(int err) {
  NetKind kind = NetKind::Other;
  switch (err) {
    // Where EWOULDBLOCK equals EAGAIN, a second case label with the same value would not compile,
    // hence the guard.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      kind = NetKind::WouldBlock;
      break;
    case ETIMEDOUT:
      kind = NetKind::TimedOut;
      break;
    case EINTR:
      kind = NetKind::Interrupted;
      break;
    case ECONNRESET:
    case EPIPE:
      kind = NetKind::ConnectionReset;
      break;
    case ECONNABORTED:
      kind = NetKind::ConnectionAborted;
      break;
    default:
      break;
  }
  // The text may point into buf, so it is copied into the std::string before buf leaves scope.
  char buf[256];
  // The GNU strerror_r returns the text, which may not be in buf.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return NetError{kind, std::string(text), err};
}

NetError NetError::timed_out() { return make(NetKind::TimedOut, std::string(kTimedOutText)); }
NetError NetError::closed() { return make(NetKind::EndOfInput, std::string(kClosedText)); }

uint64_t mono_ms() {
  // The start is fixed on the first call, so that call returns 0 and later ones count from it;
  // steady_clock never goes backwards when the wall clock is changed.
  static const Clock::time_point start = Clock::now();
  auto elapsed = Clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Left turns negative once the deadline has passed. The 1 ms floor keeps the result positive,
// since a zero time-out on the socket means no time-out at all. Example: cap 500 ms with 200 ms
// left gives 200 ms; with 0.3 ms left it gives 1 ms.
std::chrono::microseconds ReadDeadline::per_read() const {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  auto wait = std::min<std::chrono::microseconds>(cap, left);
  if (wait < std::chrono::milliseconds(1)) wait = std::chrono::milliseconds(1);
  return wait;
}

// Family keeps its default AF_INET and bytes 4 to 15 stay zero, matching what from() builds for an
// IPv4 address.
PeerAddr PeerAddr::loopback() {
  PeerAddr p;
  p.bytes[0] = 127;
  p.bytes[3] = 1;
  return p;
}

// The IPv4 branch keeps the default family and copies only 4 bytes, leaving the other 12 zero, so
// operator== compares like with like; any other family, such as a Unix socket, is reported as
// loopback.
PeerAddr PeerAddr::from(const sockaddr_storage& addr) {
  PeerAddr p;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    std::memcpy(p.bytes.data(), &in.sin_addr, 4);
  } else if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    p.family = AF_INET6;
    std::memcpy(p.bytes.data(), &in6.sin6_addr, 16);
  } else {
    return loopback();
  }
  return p;
}

void Socket::reset() {
  if (fd_ >= 0) {
    // close() may fail with EINTR on Linux; the descriptor is gone either way,
    // so it is never closed twice.
    ::close(fd_);
    fd_ = -1;
  }
}

NetResult<Socket> Socket::duplicate() const {
  // F_DUPFD_CLOEXEC marks the copy close-on-exec in the same call; both descriptors refer to one
  // connection, so a shutdown through either affects both.
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno_error(errno);
  return Socket(fd);
}

namespace {

NetResult<void> set_timeout_option(int fd, int option, std::chrono::microseconds timeout) {
  timeval tv{};
  // Negative time-outs are clamped to zero, which the socket treats as no time-out. Example:
  // 2,500,000 µs becomes tv_sec 2 and tv_usec 500,000.
  auto us = std::max<int64_t>(0, timeout.count());
  tv.tv_sec = static_cast<time_t>(us / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return errno_error(errno);
  return {};
}

}  // namespace

NetResult<void> Socket::set_read_timeout(std::chrono::microseconds timeout) const {
  return set_timeout_option(fd_, SO_RCVTIMEO, timeout);
}

NetResult<void> Socket::set_write_timeout(std::chrono::microseconds timeout) const {
  return set_timeout_option(fd_, SO_SNDTIMEO, timeout);
}

NetResult<size_t> Socket::read_some(char* dst, size_t n) const {
  ssize_t got = ::recv(fd_, dst, n, 0);
  if (got < 0) return errno_error(errno);
  return static_cast<size_t>(got);
}

NetResult<size_t> Socket::read_now(char* dst, size_t n) const {
  ssize_t got = ::recv(fd_, dst, n, MSG_DONTWAIT);
  if (got < 0) return errno_error(errno);
  return static_cast<size_t>(got);
}

NetResult<size_t> Socket::peek(char* dst, size_t n, bool wait) const {
  ssize_t got = ::recv(fd_, dst, n, MSG_PEEK | (wait ? 0 : MSG_DONTWAIT));
  if (got < 0) return errno_error(errno);
  return static_cast<size_t>(got);
}

NetResult<void> Socket::wait_for_input(size_t beyond, std::chrono::microseconds timeout, bool data) const {
  // The low-water mark makes the wait end only once more than `beyond`
  // bytes are there; the end of the input ends it whatever the mark.
  const bool mark = data && beyond > 0;
  if (mark) {
    // The option takes an int, hence the INT_MAX cap; it is put back to 1 after the wait so that
    // later reads return as soon as any byte arrives.
    int at = static_cast<int>(std::min<size_t>(beyond + 1, INT_MAX));
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &at, sizeof at) != 0) return errno_error(errno);
  }
  // POLLRDHUP is always watched, so a peer's half-close ends the wait even when data is false.
  pollfd watch{fd_, static_cast<short>((data ? POLLIN : 0) | POLLRDHUP), 0};
  auto us = std::max<int64_t>(0, timeout.count());
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000 * 1000)};
  int ready = ::ppoll(&watch, 1, &ts, nullptr);
  // Errno is saved here because the setsockopt that restores the mark could overwrite it.
  int err = errno;
  if (mark) {
    int one = 1;
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one) != 0) return errno_error(errno);
  }
  // A time-out (ready 0) and EINTR both count as success; the caller learns what happened from its
  // next read or peek.
  if (ready < 0 && err != EINTR) return errno_error(err);
  return {};
}

NetResult<size_t> Socket::send_some(std::string_view head, std::string_view body, bool wait) const {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  msghdr msg{};
  // With an empty head, only the body iovec is passed.
  msg.msg_iov = head.empty() ? parts + 1 : parts;
  msg.msg_iovlen = head.empty() ? 1 : 2;
  // MSG_NOSIGNAL: a peer that went away is an error value, never SIGPIPE.
  ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
  if (sent < 0) {
    NetError e = errno_error(errno);
    // A write time-out shows up as EAGAIN on a blocking socket.
    if (wait && e.kind == NetKind::WouldBlock) e.kind = NetKind::TimedOut;
    return e;
  }
  return static_cast<size_t>(sent);
}

NetResult<void> Socket::write_all(std::string_view head, std::string_view body) const {
  iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  size_t first = 0;
  while (first < 2) {
    // Empty parts are skipped, so two empty parts make no system call at all.
    if (parts[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts + first;
    msg.msg_iovlen = 2 - first;
    // MSG_NOSIGNAL: a peer that went away is an error value, never SIGPIPE.
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      NetError e = errno_error(errno);
      // A write time-out shows up as EAGAIN on a blocking socket.
      if (e.kind == NetKind::WouldBlock) e.kind = NetKind::TimedOut;
      return e;
    }
    auto left = static_cast<size_t>(sent);
    // A send may use up the first part and reach into the second. Parts it covered are zeroed and
    // skipped, then the rest of the count advances the next part. Example: head 10, body 100, sent
    // 25 leaves first 1 and the body advanced by 15 with 85 bytes left.
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      parts[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

void Socket::shutdown_both() const { ::shutdown(fd_, SHUT_RDWR); }
void Socket::shutdown_write() const { ::shutdown(fd_, SHUT_WR); }

void Socket::set_linger(std::chrono::seconds timeout) const {
  linger value{};
  value.l_onoff = 1;
  value.l_linger = static_cast<int>(timeout.count());
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value);
}

NetResult<void> ConnReader::set_timeout(std::chrono::microseconds timeout) {
  // Timeout_ starts at -1 µs, which differs from any zero or positive value, so the first call
  // reaches setsockopt; it is stored only after success, so a failed set is tried again next time.
  if (timeout == timeout_) return {};
  BX_TRY(socket_.set_read_timeout(timeout));
  timeout_ = timeout;
  return {};
}

namespace {

// One read under the deadline with the retries shared by fill and read_some.
// The first try takes what has arrived without waiting, so that the common
// case (the bytes are there) needs no time-out set on the socket.
NetResult<size_t> read_with_deadline(ConnReader& reader, const Socket& socket, char* dst, size_t n,
                                     const ReadDeadline& deadline) {
  // The first pass reads with MSG_DONTWAIT. Only WouldBlock on that pass switches to blocking, and
  // wait then stays true for every retry.
  bool wait = false;
  for (;;) {
    if (deadline.passed()) return NetError::timed_out();
    if (wait) BX_TRY(reader.set_timeout(deadline.per_read()));
    auto got = wait ? socket.read_some(dst, n) : socket.read_now(dst, n);
    if (!wait && !got && got.error().kind == NetKind::WouldBlock) {
      wait = true;
      continue;
    }
    if (got) {
      // A zero-byte read is the peer's close and becomes EndOfInput, so callers never see a
      // successful read of 0.
      if (*got == 0) return NetError::closed();
      return got;
    }
    NetKind kind = got.error().kind;
    if (kind == NetKind::Interrupted) continue;
    // A blocking read that hits SO_RCVTIMEO reports EAGAIN, which maps to WouldBlock; either kind
    // loops, and per_read then shrinks to the time left.
    if (kind == NetKind::WouldBlock || kind == NetKind::TimedOut) {
      if (deadline.passed()) return NetError::timed_out();
      continue;
    }
    return got.error();
  }
}

}  // namespace

NetResult<void> ConnReader::fill(const ReadDeadline& deadline) {
  // Both are cleared before reading, so a failed read leaves the buffer empty rather than
  // replaying old bytes.
  pos_ = 0;
  len_ = 0;
  BX_ASSIGN_OR_RETURN(size_t got, read_with_deadline(*this, socket_, buf_.data(), buf_.size(), deadline));
  len_ = got;
  return {};
}

NetResult<size_t> ConnReader::read_some(char* dst, size_t n, const ReadDeadline& deadline) {
  if (n == 0) return size_t{0};
  if (pos_ == len_) {
    // A request at least as large as the buffer reads straight into dst, skipping a copy. A
    // smaller one fills the buffer so the surplus serves later calls. Example: n 10000 reads
    // directly; n 100 fills up to 8192 bytes and returns 100.
    if (n >= kCapacity) return read_with_deadline(*this, socket_, dst, n, deadline);
    BX_TRY(fill(deadline));
  }
  size_t take = std::min(n, len_ - pos_);
  std::memcpy(dst, buf_.data() + pos_, take);
  pos_ += take;
  return take;
}

NetResult<std::string_view> ConnReader::peek(bool wait, std::chrono::microseconds timeout) {
  if (wait) BX_TRY(set_timeout(timeout));
  // Peeked bytes stay queued in the socket, and pos_ and len_ are left as they were, so the view's
  // bytes are overwritten by the next fill or peek.
  BX_ASSIGN_OR_RETURN(size_t got, socket_.peek(buf_.data(), buf_.size(), wait));
  return std::string_view(buf_.data(), got);
}

NetResult<void> ConnReader::wait_for_more(size_t seen, std::chrono::microseconds timeout) {
  // A peek shows at most the buffer's capacity: once it is full, only the
  // end of the input can change what the next one shows.
  return socket_.wait_for_input(seen, timeout, seen < kCapacity);
}

NetResult<size_t> ConnReader::read_once(char* dst, size_t n, std::chrono::microseconds timeout) {
  // Buffered bytes are served with no socket call; otherwise one recv is made with no retries,
  // unlike read_some.
  if (pos_ < len_) {
    size_t take = std::min(n, len_ - pos_);
    std::memcpy(dst, buf_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  BX_TRY(set_timeout(timeout));
  return socket_.read_some(dst, n);
}

}  // namespace brindlex
