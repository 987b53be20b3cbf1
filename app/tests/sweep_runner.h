// Running the runs of a fault sweep: which N to try, and, with the test's own
// allocator, each run in a child process, so that a fault that ends the
// process (std::terminate when a destructor's allocation fails, a crash) is
// counted as such and the sweep goes on with the next run.
//
// Environment, for a failure to be looked at: BRINDLEX_SWEEP_N=n tries only
// N = n; BRINDLEX_SWEEP_STRIDE=k tries every k-th N (under a sanitizer a
// stride is chosen so that a sweep makes about `sampled` runs).
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_fault.h"
#include "sim_fs.h"

namespace brindlex::test {

// The fault of one run of a sweep.
struct Fault {
  enum Kind { None, FileOnce, FileForGood, Allocation } kind = None;
  int err = EIO;
  uint64_t n = 0;  // 1-based
  std::string name() const {
    const char* e = err == ENOSPC ? "ENOSPC" : "EIO";
    switch (kind) {
      case FileOnce:
        return fmt::format("call {} fails once with {}", n, e);
      case FileForGood:
        return fmt::format("calls from {} on fail with {}", n, e);
      case Allocation:
        return fmt::format("allocation {} fails", n);
      default:
        return "no fault";
    }
  }
  // Sets a file fault on `fs`, whose call `start` is the run's first.
  void arm(testing::SimFs& fs, uint64_t start) const {
    if (kind != FileOnce && kind != FileForGood) return;
    fs.fail_with(err);
    if (kind == FileOnce) {
      fs.fail_at(start + n - 1);
    } else {
      fs.fail_from(start + n - 1);
    }
  }
};

// Under a sanitizer its allocator is in use: no allocation can be failed,
// and the runs are slower.
inline bool sanitized() { return !testing::own_allocator(); }

inline std::optional<uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

// The distance between two N tried out of 1..count: 1, or what the
// environment asks for, or under a sanitizer what gives about `sampled` runs.
inline uint64_t sweep_stride(uint64_t count, uint64_t sampled) {
  uint64_t k = env_number("BRINDLEX_SWEEP_STRIDE").value_or(sanitized() ? count / sampled : 1);
  return std::max<uint64_t>(1, k);
}

// The N to try: every stride-th from 1, or the one asked for.
inline std::vector<uint64_t> sweep_points(uint64_t count, uint64_t sampled) {
  if (auto only = env_number("BRINDLEX_SWEEP_N")) return {*only};
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= count; n += sweep_stride(count, sampled)) out.push_back(n);
  return out;
}

// Runs run(0), run(1), ... run(count - 1) in child processes, one after the
// other, and hands each record a run returned to take(i, &record); a run
// whose process ended gets take(i, nullptr, how it ended), and the next
// child goes on after it.
inline void run_in_children(
    size_t count, const std::function<std::string(size_t)>& run,
    const std::function<void(size_t, const std::string* record, const std::string& ended)>& take) {
  size_t next = 0;
  while (next < count) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::cout.flush();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // What the runtime says when the process ends ("terminate called…")
      // is reported by the parent instead.
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      for (size_t i = next; i < count; ++i) {
        std::string record = run(i);
        std::string framed = fmt::format("{}:", record.size()) + record;
        for (size_t done = 0; done < framed.size();) {
          ssize_t n = ::write(fds[1], framed.data() + done, framed.size() - done);
          if (n <= 0) ::_exit(3);
          done += size_t(n);
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string records;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0);
      records.append(buf, size_t(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string_view in = records;
    size_t before = next;
    while (next < count) {
      size_t colon = in.find(':');
      if (colon == std::string_view::npos) break;
      size_t size = std::strtoull(std::string(in.substr(0, colon)).c_str(), nullptr, 10);
      if (in.size() < colon + 1 + size) break;
      std::string record(in.substr(colon + 1, size));
      in.remove_prefix(colon + 1 + size);
      take(next++, &record, "");
    }
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean && next < count) {
      take(next++, nullptr,
           WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                               : fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    ASSERT_TRUE(next > before) << "a child process reported nothing";
  }
}

}  // namespace brindlex::test
