// A disk whose own allocations an allocation sweep does not fail: it
// forwards every call with the counting of an armed AllocFault switched off.
// The in-memory disk allocates where a real disk's calls do not, so a sweep
// over a road on it fails only the road's own allocations.
#pragma once

#include <utility>

#include "alloc_fault.h"
#include "platform/fs.h"

namespace brindlex::testing {

// Calls f with the allocation counting off.
template <class F>
auto uncounted(F&& f) {
  AllocCounting scope(false);
  return std::forward<F>(f)();
}

class Uncounted : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    return uncounted([&] { return ForwardingFs::write_file(p, b, flush); });
  }
  FsResult<> sync_file(const Path& p) override {
    return uncounted([&] { return ForwardingFs::sync_file(p); });
  }
  FsResult<> append_file(const Path& p, std::span<const uint8_t> b) override {
    return uncounted([&] { return ForwardingFs::append_file(p, b); });
  }
  FsResult<> truncate_file(const Path& p) override {
    return uncounted([&] { return ForwardingFs::truncate_file(p); });
  }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max_bytes) override {
    return uncounted([&] { return ForwardingFs::read_file(p, max_bytes); });
  }
  FsResult<> sync_dir(const Path& d) override {
    return uncounted([&] { return ForwardingFs::sync_dir(d); });
  }
  FsResult<> create_dirs(const Path& d) override {
    return uncounted([&] { return ForwardingFs::create_dirs(d); });
  }
  FsResult<> create_dir(const Path& d) override {
    return uncounted([&] { return ForwardingFs::create_dir(d); });
  }
  FsResult<> rename(const Path& a, const Path& b) override {
    return uncounted([&] { return ForwardingFs::rename(a, b); });
  }
  FsResult<> link(const Path& a, const Path& b) override {
    return uncounted([&] { return ForwardingFs::link(a, b); });
  }
  FsResult<> remove(const Path& p) override {
    return uncounted([&] { return ForwardingFs::remove(p); });
  }
  FsResult<> remove_tree(const Path& p) override {
    return uncounted([&] { return ForwardingFs::remove_tree(p); });
  }
  FsResult<std::vector<DirEntry>> list(const Path& d, bool with_times) override {
    return uncounted([&] { return ForwardingFs::list(d, with_times); });
  }
  FsResult<FileStat> stat(const Path& p) override {
    return uncounted([&] { return ForwardingFs::stat(p); });
  }
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& p) override {
    return uncounted([&] { return ForwardingFs::lock_exclusive(p); });
  }
  FsResult<> write_new_file(const Path& p, std::span<const uint8_t> b, bool flush, unsigned mode) override {
    return uncounted([&] { return ForwardingFs::write_new_file(p, b, flush, mode); });
  }
  FsResult<> make_private(const Path& d) override {
    return uncounted([&] { return ForwardingFs::make_private(d); });
  }
  FsResult<EntryStat> lstat(const Path& p) override {
    return uncounted([&] { return ForwardingFs::lstat(p); });
  }
};

}  // namespace brindlex::testing
