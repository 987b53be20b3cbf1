// Running the runs of a fault sweep: the faults, which N to try, and each run
// in a child process, so that a fault that ends the process (std::terminate
// when a destructor's allocation fails, a crash) is counted as such and the
// sweep goes on with the next run.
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
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "alloc_fault.h"
#include "sim_fs.h"

namespace brindlex::test {

// How long a full disk stays full when something frees it: this many calls.
inline constexpr uint64_t kFullWindow = 64;

// The fault of one run of a sweep.
struct Fault {
  enum Kind {
    None,
    FileOnce,       // call N fails once
    FileForGood,    // calls from N on fail: a dead disk
    Full,           // from call N on the disk holds no more than it held then
    FullAWhile,     // the disk is full from call N for kFullWindow calls
    Lie,            // call N does its work, then reports an error
    Broken,         // call N and every later call on its path fail
    Allocation,     // allocation N fails
    AllocationsOn,  // allocations from N on fail
  } kind = None;
  int err = EIO;
  uint64_t n = 0;  // 1-based

  bool allocation() const { return kind == Allocation || kind == AllocationsOn; }
  // Whether the disk (and memory) is healthy again before a scenario ends:
  // not when dead, full or broken, nor while memory stays short.
  bool passes() const {
    return kind == None || kind == FileOnce || kind == FullAWhile || kind == Lie || kind == Allocation;
  }
  std::string name() const {
    const char* e = err == ENOSPC ? "ENOSPC" : "EIO";
    switch (kind) {
      case FileOnce:
        return fmt::format("call {} fails once with {}", n, e);
      case FileForGood:
        return fmt::format("calls from {} on fail with {}", n, e);
      case Full:
        return fmt::format("the disk holds no byte more from call {} on", n);
      case FullAWhile:
        return fmt::format("the disk is full from call {} for {} calls", n, kFullWindow);
      case Lie:
        return fmt::format("call {} does its work and fails", n);
      case Broken:
        return fmt::format("call {} fails, and every later call on its path", n);
      case Allocation:
        return fmt::format("allocation {} fails", n);
      case AllocationsOn:
        return fmt::format("allocations from {} on fail", n);
      default:
        return "no fault";
    }
  }
  // Sets a file fault on `fs`, whose call `start` is the run's first.
  void arm(testing::SimFs& fs, uint64_t start) const {
    uint64_t at = start + n - 1;
    fs.fail_with(err);
    switch (kind) {
      case FileOnce:
        fs.fail_at(at);
        break;
      case FileForGood:
        fs.fail_from(at);
        break;
      case Full:
        fs.quota_from(at);
        break;
      case FullAWhile:
        fs.full_from(at, at + kFullWindow);
        break;
      case Lie:
        fs.lie_at(at);
        break;
      case Broken:
        fs.break_at(at);
        break;
      default:
        break;
    }
  }
  // The allocation fault of the run, armed on the calling thread, or one
  // that only counts (with the test's own allocator); nothing otherwise.
  void arm(std::optional<testing::AllocFault>& alloc) const {
    if (allocation()) {
      alloc.emplace(n - 1, kind == AllocationsOn ? testing::AllocFailure::FromOn : testing::AllocFailure::Once);
    } else if (testing::own_allocator()) {
      alloc.emplace();
    }
  }
};

// Under a sanitizer the runs are several times slower: sweeps take a sample.
inline bool sanitized() { return testing::sanitized_build(); }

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

// The faults a sweep of `kind` tries over a scenario whose run without a
// fault made `counts` = {calls, allocations}: one per N of the calls, or of
// the allocations for an allocation sweep.
inline std::vector<Fault> sweep_faults(Fault::Kind kind, int err, std::pair<uint64_t, uint64_t> counts,
                                       uint64_t sampled) {
  uint64_t swept = Fault{kind}.allocation() ? counts.second : counts.first;
  std::vector<Fault> out;
  for (uint64_t n : sweep_points(swept, sampled)) out.push_back(Fault{kind, err, n});
  return out;
}

// In a child process of run_in_children: where its records go.
inline int g_child_report_fd = -1;

inline bool write_all(int fd, std::string_view bytes) {
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Sends the record of the run under way from a child process, as its run
// would have returned it; false outside a child. For a terminate handler
// that finishes the run of a process about to end, which then ends it.
inline bool report_from_child(std::string_view record) {
  if (g_child_report_fd < 0) return false;
  return write_all(g_child_report_fd, fmt::format("{}:", record.size())) && write_all(g_child_report_fd, record);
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
      g_child_report_fd = fds[1];
      for (size_t i = next; i < count; ++i) {
        if (!report_from_child(run(i))) ::_exit(3);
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

// What every sweep's tally counts; its kinds add what their runs tell.
struct TallyCounts {
  std::string sweep;
  uint64_t swept = 0;  // the N the scenario reaches
  uint64_t step = 1;   // between two N tried
  uint64_t tried = 0;  // runs
  uint64_t failed = 0;
};

// A run as reports name it: its fault, and the call or allocation that
// failed first when the fault fired.
inline std::string run_name(const Fault& f, const std::string& fired_at) {
  return fired_at.empty() ? f.name() : fmt::format("{} ({})", f.name(), fired_at);
}

// A run's story, as a run asked for by its N tells it.
template <class Outcome>
void print_story(const Fault& f, const Outcome& o) {
  std::cout << run_name(f, o.fired_at) << "\n";
  for (const std::string& line : o.story) std::cout << "  " << line << "\n";
}

// How a sweep makes one run and passes its outcome on. `Outcome` has `fired`,
// `fired_at`, `story` and `failures` (each a {kind, detail}).
template <class Outcome>
struct SweepRuns {
  std::function<Outcome(const Fault&, bool tell)> run;
  // What a child process sends back, and its reading; false: unreadable.
  std::function<std::string(const Outcome&)> encode;
  std::function<bool(const std::string&, Outcome&)> decode;
  // Set before the runs that may end the process: what finishes the run
  // under way first (a child reports it, see report_from_child).
  std::terminate_handler on_terminate = nullptr;
};

// Makes one run of each fault and hands its outcome to take(fault, outcome).
// Asked for one N, the runs are made in this process and tell their story.
// Under a sanitizer, which owns the allocator, runs of file-system faults
// are made in this process too. Otherwise each run is made in a child
// process, and a run whose process ended, or whose record could not be
// read, counts as a failed one ("process ended").
template <class Outcome>
void run_faults(const std::vector<Fault>& faults, const SweepRuns<Outcome>& runs,
                const std::function<void(const Fault&, const Outcome&)>& take) {
  if (env_number("BRINDLEX_SWEEP_N")) {
    if (runs.on_terminate) std::set_terminate(runs.on_terminate);
    for (const Fault& f : faults) {
      std::cout << f.name() << std::endl;  // before a run that may end the process
      Outcome o = runs.run(f, /*tell=*/true);
      print_story(f, o);
      take(f, o);
    }
    return;
  }
  bool allocations = std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.allocation(); });
  if (sanitized() && !allocations) {
    for (const Fault& f : faults) take(f, runs.run(f, /*tell=*/false));
    return;
  }
  run_in_children(
      faults.size(),
      [&](size_t i) {
        if (runs.on_terminate) std::set_terminate(runs.on_terminate);
        return runs.encode(runs.run(faults[i], /*tell=*/false));
      },
      [&](size_t i, const std::string* record, const std::string& ended) {
        Outcome o;
        if (!record || !runs.decode(*record, o)) {
          o = Outcome{};
          o.fired = true;
          o.failures.push_back({"process ended", record ? "its record did not decode" : ended});
        }
        take(faults[i], o);
      });
}

// Sweeps `kind` over every N a run without faults reaches (its calls, or
// its allocations for an allocation sweep) and tallies the outcomes.
// `Tally` has `sweep`, `swept`, `step` and add(fault, outcome); `Outcome`
// has `calls` and `allocations` as well.
template <class Tally, class Outcome>
Tally sweep(const std::string& label, Fault::Kind kind, int err, uint64_t sampled, const SweepRuns<Outcome>& runs) {
  // The first run also makes what the process keeps (allocated once): the
  // second counts what every run makes.
  runs.run(Fault{}, /*tell=*/false);
  Outcome clean = runs.run(Fault{}, /*tell=*/false);
  Tally t;
  t.sweep = label;
  t.swept = Fault{kind}.allocation() ? clean.allocations : clean.calls;
  t.step = sweep_stride(t.swept, sampled);
  run_faults<Outcome>(sweep_faults(kind, err, {clean.calls, clean.allocations}, sampled), runs,
                      [&](const Fault& f, const Outcome& o) { t.add(f, o); });
  return t;
}

}  // namespace brindlex::test
