// An in-memory file system for crash tests. It keeps, next to what a process
// sees, what would survive a power loss: file contents survive only once
// flushed, directory entries (new, renamed or removed names) only once their
// directory was flushed. power_cut() drops everything else.
//
// Fault injection: every call counts as one operation. fail_at(n) makes the
// n-th operation (0-based) fail once; crash_at(n) makes operation n and every
// later one fail without effect, as if the process had died there.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace brindlex::testing {

class SimFs : public FileSystem {
 public:
  SimFs();

  Result<void> write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) override;
  Result<void> sync_file(const Path& path) override;
  Result<void> append_file(const Path& path, std::span<const uint8_t> bytes) override;
  Result<void> truncate_file(const Path& path) override;
  Result<std::vector<uint8_t>> read_file(const Path& path, uint64_t max_bytes) override;
  Result<void> sync_dir(const Path& dir) override;
  Result<void> create_dirs(const Path& dir) override;
  Result<void> rename(const Path& from, const Path& to) override;
  Result<void> link(const Path& from, const Path& to) override;
  Result<void> remove(const Path& path) override;
  Result<void> remove_tree(const Path& path) override;
  Result<std::vector<DirEntry>> list(const Path& dir, bool with_times) override;
  FileStat stat(const Path& path) override;
  Result<std::unique_ptr<FileLock>> lock_exclusive(const Path& path) override;

  // Drops every unflushed change, then clears the crash and failure settings.
  void power_cut();
  void fail_at(uint64_t op) { fail_at_ = op; }
  void crash_at(uint64_t op) { crash_at_ = op; }
  void clear_faults() {
    fail_at_.reset();
    crash_at_.reset();
  }
  uint64_t ops() const { return ops_; }
  bool crashed() const { return crash_at_ && ops_ > *crash_at_; }
  uint64_t flushes() const { return flushes_; }

  // Test helpers that bypass counting: whole-file access, durable at once.
  void put(const Path& path, std::string_view bytes);
  std::optional<std::string> get(const Path& path);
  bool exists(const Path& path);

 private:
  struct Node;
  using NodePtr = std::shared_ptr<Node>;
  struct Node {
    bool dir = false;
    std::vector<uint8_t> data, durable_data;
    std::map<std::string, NodePtr> entries, durable_entries;
    int64_t mtime = 0;
  };

  Result<void> begin(const char* op, const Path& path);
  NodePtr lookup(const Path& path);
  // The directory holding path's last component, and that component.
  std::pair<NodePtr, std::string> parent_of(const Path& path);
  void revert(const NodePtr& node, std::set<Node*>& seen);
  Result<void> remove_children(const NodePtr& node, const Path& path);

  NodePtr root_;
  uint64_t ops_ = 0;
  uint64_t flushes_ = 0;
  int64_t clock_ = 1;
  std::optional<uint64_t> fail_at_, crash_at_;
  std::set<std::string> locks_;
};

}  // namespace brindlex::testing
