// The front end's layer over POSIX sockets: I/O errors that keep their kind,
// an owned socket descriptor, read deadlines, the monotonic millisecond clock
// and the buffered reader of one connection.
//
// Ownership: a Socket owns exactly one descriptor and closes it exactly once,
// when it is destroyed. Others may refer to it (the admission table does, to
// evict a connection) only while its owner guarantees it is open. Nothing
// here throws.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace brindlex {

// What kind of failure an I/O error was; callers decide by kind, never by text.
enum class NetKind {
  TimedOut,           // a deadline passed or a read timed out
  EndOfInput,         // the peer closed its sending side
  InvalidData,        // the bytes break a rule of the protocol or a limit
  QuotaExceeded,      // a shared budget refused the bytes
  ConnectionReset,    // ECONNRESET, EPIPE
  ConnectionAborted,  // ECONNABORTED, or this server gave up on the connection
  Interrupted,        // EINTR
  WouldBlock,         // EAGAIN on a socket without a time-out
  Other,
};

struct NetError {
  NetKind kind = NetKind::Other;
  std::string text;
  int os_code = 0;  // the errno value, 0 when the error did not come from the system

  static NetError make(NetKind kind, std::string text) { return NetError{kind, std::move(text), 0}; }
  // "request timed out" (TimedOut) and "connection closed" (EndOfInput).
  static NetError timed_out();
  static NetError closed();
};

template <class T = void>
using NetResult = Expected<T, NetError>;

// The one place where errno becomes a NetError: the kind from the value, the
// text from the system.
NetError errno_error(int err);

// Exact texts of the connection errors.
inline constexpr std::string_view kTimedOutText = "request timed out";
inline constexpr std::string_view kClosedText = "connection closed";

// Whole milliseconds since a process-wide instant fixed on the first call.
uint64_t mono_ms();

using Clock = std::chrono::steady_clock;

// An overall deadline with a cap on each blocking read.
struct ReadDeadline {
  Clock::time_point deadline;
  std::chrono::milliseconds cap;

  bool passed() const { return Clock::now() >= deadline; }
  // The smaller of the cap and the time left; 1 ms when that is zero.
  std::chrono::microseconds per_read() const;
};

// An IPv4 or IPv6 client address without its port.
struct PeerAddr {
  int family = AF_INET;
  std::array<uint8_t, 16> bytes{};

  bool operator==(const PeerAddr&) const = default;
  static PeerAddr loopback();  // 127.0.0.1
  static PeerAddr from(const sockaddr_storage& addr);
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { reset(); }
  Socket(Socket&& other) noexcept : fd_(other.release()) {}
  Socket& operator=(Socket&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

  // A second descriptor for the same connection, owned by the result.
  NetResult<Socket> duplicate() const;
  // SO_RCVTIMEO / SO_SNDTIMEO; zero means no time-out.
  NetResult<void> set_read_timeout(std::chrono::microseconds timeout) const;
  NetResult<void> set_write_timeout(std::chrono::microseconds timeout) const;
  // One read (EINTR is returned as Interrupted); 0 is the end of input.
  NetResult<size_t> read_some(char* dst, size_t n) const;
  // The same without waiting: WouldBlock when nothing has arrived.
  NetResult<size_t> read_now(char* dst, size_t n) const;
  // Looks at up to n waiting bytes without taking them; with `wait` false it
  // never blocks (WouldBlock when nothing is there).
  NetResult<size_t> peek(char* dst, size_t n, bool wait) const;
  // Waits at most `timeout` until more than `beyond` bytes wait to be read,
  // or the peer has closed or reset the connection; `beyond` 0 waits for any
  // byte. With `data` false only the end of the input ends the wait early.
  // Running out of time is no error.
  NetResult<void> wait_for_input(size_t beyond, std::chrono::microseconds timeout, bool data = true) const;
  // Writes every byte of both parts, in order (one system call when it can);
  // EINTR is retried, a partial write continues.
  NetResult<void> write_all(std::string_view head, std::string_view body = {}) const;
  // One send of as much of both parts, in order, as the socket takes: with
  // `wait` false it never blocks (WouldBlock when there is no room), with
  // `wait` true it blocks for at most the write time-out (TimedOut when
  // nothing could be sent by then). EINTR is returned as Interrupted.
  NetResult<size_t> send_some(std::string_view head, std::string_view body, bool wait) const;
  void shutdown_both() const;
  void shutdown_write() const;
  // SO_LINGER on with this time; zero makes closing reset the connection and
  // drop whatever was not sent yet.
  void set_linger(std::chrono::seconds timeout) const;

 private:
  int fd_ = -1;
};

// The buffered reader of one connection: one 8192-byte buffer, used for the
// head and then the body. A read first takes what has already arrived
// without waiting; only when nothing has does it set the socket's read
// time-out (from the deadline given to the call; changed only when it
// differs from the last one set) and wait.
class ConnReader {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit ConnReader(const Socket& socket) : socket_(socket) {}

  std::string_view buffered() const { return {buf_.data() + pos_, len_ - pos_}; }
  void consume(size_t n) { pos_ += n; }

  // Looks at up to kCapacity bytes waiting in the socket without taking
  // them, into the buffer's room; only while nothing is buffered. With `wait`
  // false it never blocks (WouldBlock), else it waits at most `timeout`
  // (TimedOut or WouldBlock). The view lasts until the next call.
  NetResult<std::string_view> peek(bool wait, std::chrono::microseconds timeout);
  // Waits at most `timeout` until a peek could show more than the `seen`
  // bytes the last one showed (more have arrived, or the input ended). A
  // blocking peek is no wait once any byte has arrived: it returns at once.
  NetResult<void> wait_for_more(size_t seen, std::chrono::microseconds timeout);
  // The buffer as scratch space for throwing bytes away, once nothing
  // buffered is needed any more: what was buffered is dropped.
  std::span<char> scratch() {
    pos_ = len_ = 0;
    return {buf_.data(), buf_.size()};
  }

  // Sets the socket's read time-out for the next blocking read.
  NetResult<void> set_timeout(std::chrono::microseconds timeout);
  // One read into the empty buffer under the deadline: interrupted reads are
  // retried, timed-out reads too until the deadline passes ("request timed
  // out"); 0 bytes is "connection closed" (end of input).
  NetResult<void> fill(const ReadDeadline& deadline);
  // Up to n bytes, from the buffer when it holds any, else straight from the
  // socket when n is at least the buffer's capacity, else after one fill.
  // Same retries and errors as fill.
  NetResult<size_t> read_some(char* dst, size_t n, const ReadDeadline& deadline);
  // Up to n bytes from the buffer, else one read from the socket waiting at
  // most `timeout`; no retries (EINTR is Interrupted, a time-out TimedOut or
  // WouldBlock); 0 is the end of input.
  NetResult<size_t> read_once(char* dst, size_t n, std::chrono::microseconds timeout);

 private:
  const Socket& socket_;
  std::array<char, kCapacity> buf_{};
  size_t pos_ = 0;
  size_t len_ = 0;
  std::chrono::microseconds timeout_{-1};
};

}  // namespace brindlex
