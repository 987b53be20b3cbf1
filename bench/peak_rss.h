// Peak resident memory of one piece of work, for benchmarks that report
// memory next to time (Linux: /proc/self/status and clear_refs).
#pragma once

#include <malloc.h>

#include <cstring>
#include <fstream>
#include <string>

namespace brindlex::bench {

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long status_kb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Resident memory in MiB after returning freed memory to the system.
inline double resident_mib() {
  malloc_trim(0);
  return double(status_kb("VmRSS:")) / 1024.0;
}

struct RssFigures {
  double before_mib = 0;  // resident before the work
  double peak_mib = 0;    // the process's peak while it ran
};

// Runs f with the process's peak resident size reset just before, so what
// was built earlier (fixtures) does not count beyond what is still held.
template <class F>
RssFigures measure_peak_rss(F&& f) {
  RssFigures r;
  r.before_mib = resident_mib();
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak resident size to the current one
  }
  f();
  r.peak_mib = double(status_kb("VmHWM:")) / 1024.0;
  return r;
}

}  // namespace brindlex::bench
