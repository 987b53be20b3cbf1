// An in-memory file system for crash tests. It keeps, next to what a process
// sees, what would survive a power loss: file contents survive only once
// flushed, directory entries (new, renamed or removed names) only once their
// directory was flushed. A power cut drops every unflushed file content and,
// independently of each other, any chosen set of unflushed directory entries:
// POSIX does not promise that entries of one directory reach the disk in the
// order they were made. A rename counts as one entry (its new name), since
// file systems keep a rename whole.
//
// Fault injection: every call counts as one operation (a recursive delete
// counts one for each entry it removes, as a real one makes one call per
// entry). fail_at(n) makes the n-th operation (0-based) fail once and lets
// later ones succeed (a transient error); fail_from(n) makes operation n and
// every later one fail (a dead disk); crash_at(n) does the same, as if the
// process had died there. Such a failure has no effect on the disk, and says
// what fail_with chose (an I/O error unless told otherwise).
// Four faults come the way real disks bring them:
//  - full_from(n, until): the disk is full from operation n on (until
//    operation `until`, when something else frees room): whatever needs
//    room fails with "No space left on device" (a write, which leaves its
//    file made or cut to nothing, as open(O_TRUNC) then write(2) do; an
//    append; making a directory, a link or a missing lock file), while
//    reading, flushing, renaming and removing go on. Room freed by the
//    process itself does not count: the disk stays full as long as it says.
//  - quota_from(n, slack): a disk of a size. From operation n on it holds
//    no more bytes of file contents (hard links counted once) than it held
//    when operation n began, plus `slack`; set_quota(bytes) sets the size
//    at once. What a process deletes is free again. A write that would pass
//    the size frees what its file held (open(O_TRUNC)), writes what fits,
//    and fails with "No space left on device"; so does an append, after
//    adding what fits; a new exclusive file (write_new_file) is removed
//    again, as its real writer does. Making a directory needs a free block:
//    it fails the same way while no byte is free (a directory takes no
//    bytes of the size once made). A link, an empty new file and a lock
//    file need no block (an inode and a name in their folder) and are made
//    whatever the room. Reading, flushing, renaming and removing go on.
//  - lie_at(n): operation n does its work and then reports an I/O error:
//    a rename or link is made, a remove removes, a flush flushes, and a
//    write or append writes the first half of its bytes. An operation that
//    only looks fails plainly.
//  - break_at(n): operation n fails, and so does every later operation on
//    the same path (a bad block under one file).
#pragma once

#include <cstdint>
#include <functional>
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

  FsResult<> write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) override;
  FsResult<> sync_file(const Path& path) override;
  FsResult<> append_file(const Path& path, std::span<const uint8_t> bytes) override;
  FsResult<> truncate_file(const Path& path) override;
  FsResult<std::vector<uint8_t>> read_file(const Path& path, uint64_t max_bytes) override;
  FsResult<> sync_dir(const Path& dir) override;
  FsResult<> create_dirs(const Path& dir) override;
  FsResult<> create_dir(const Path& dir) override;
  FsResult<> rename(const Path& from, const Path& to) override;
  FsResult<> link(const Path& from, const Path& to) override;
  FsResult<> remove(const Path& path) override;
  FsResult<> remove_tree(const Path& path) override;
  FsResult<std::vector<DirEntry>> list(const Path& dir, bool with_times) override;
  FsResult<FileStat> stat(const Path& path) override;
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& path) override;
  // Every entry is owned by this user; a file or folder keeps the mode it
  // was made with (0600 and 0700 unless write_new_file was given another),
  // with no file-creation mask applied.
  FsResult<> write_new_file(const Path& path, std::span<const uint8_t> bytes, bool flush,
                            unsigned mode) override;
  FsResult<> make_private(const Path& dir) override;
  FsResult<EntryStat> lstat(const Path& path) override;

  // A copy of the disk: contents, entries and what of them is durable, with
  // hard links kept. Locks and fault settings are not copied.
  std::unique_ptr<SimFs> clone() const;
  // The paths of the directory entries a power cut could lose now, sorted.
  std::vector<std::string> unflushed_entries();
  // Drops every unflushed file content and each unflushed entry whose path
  // `drop` accepts (every one when it is empty), then clears the crash and
  // failure settings and releases the locks.
  void power_cut(const std::function<bool(const std::string&)>& drop = {});
  void fail_at(uint64_t op) { fail_at_ = op; }
  void fail_from(uint64_t op) { fail_from_ = op; }
  void crash_at(uint64_t op) { crash_at_ = op; }
  void full_from(uint64_t op, std::optional<uint64_t> until = std::nullopt) {
    full_from_ = op;
    full_until_ = until;
  }
  void quota_from(uint64_t op, uint64_t slack = 0) {
    quota_at_ = op;
    quota_slack_ = slack;
  }
  void lie_at(uint64_t op) { lie_at_ = op; }
  void break_at(uint64_t op) { break_at_ = op; }
  // Whether the disk is full at the operation being made now.
  bool full() const;
  // The errno whose text failures from fail_at and fail_from give (EIO,
  // ENOSPC, ...); each keeps the kind a real disk error has: not "not found".
  void fail_with(int err);
  void clear_faults();
  // Releases every lock, as the end of the process that held them does
  // (what it wrote stays: the system has it, flushed or not).
  void drop_locks() { locks_.clear(); }
  // The first failure injected since the last clear_faults: its operation
  // number and its error text.
  struct Fault {
    uint64_t op = 0;
    std::string text;
  };
  const std::optional<Fault>& first_fault() const { return first_fault_; }
  // A disk of `bytes` bytes of file contents from now on (see quota_from);
  // nothing: no size. Like the faults, clear_faults lifts it.
  void set_quota(std::optional<uint64_t> bytes) { quota_ = bytes; }
  // The bytes of file contents the process sees, hard links counted once.
  uint64_t used_bytes();
  // What the size leaves free for file contents now; nothing while the disk
  // has no size (none set, or quota_from not reached yet).
  std::optional<uint64_t> room_left();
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
    unsigned mode = 0;  // the permission bits; 0: its kind's private mode
  };

  // Counts an operation and fails it when a fault says so. An operation
  // that changes the disk (`changes`) and is to report an error after its
  // work calls after() once its work is done.
  FsResult<> begin(const char* op, const Path& path, bool changes = true);
  FsResult<> after(const char* op, const Path& path);
  // Fails with "No space left on device" while the disk is full.
  FsResult<> room(const char* op, const Path& path);
  // The same for making a directory, which also fails while the size
  // leaves no byte free.
  FsResult<> room_for_dir(const char* op, const Path& path);
  // What a write may add under the size (all of `wanted` without one).
  uint64_t fitting(uint64_t wanted);
  // Keeps used_bytes() in step: a file's contents went from `before` to
  // `after` bytes, or the tree changed in a way only a new count tells.
  void resized(uint64_t before, uint64_t after);
  void reshaped() { used_known_ = false; }
  FsError injected(const char* op, const Path& path, std::string_view why);
  NodePtr lookup(const Path& path);
  NodePtr& entry(const NodePtr& dir, const std::string& name);
  // The directory holding path's last component, and that component.
  std::pair<NodePtr, std::string> parent_of(const Path& path);
  // One entry that differs from its durable state.
  struct Change {
    NodePtr dir;  // held, so reverting one entry cannot free another's directory
    std::string name;
    std::string path;  // the path a power cut is asked about
  };
  struct Move {
    NodePtr from_dir, to_dir, node;
    std::string from_name, to_name;
  };
  std::vector<Change> changes();
  FsResult<> remove_children(const NodePtr& node, const Path& path);

  NodePtr root_;
  uint64_t ops_ = 0;
  uint64_t flushes_ = 0;
  int64_t clock_ = 1;
  std::optional<uint64_t> fail_at_, fail_from_, crash_at_, quota_, quota_at_;
  uint64_t quota_slack_ = 0;
  uint64_t used_ = 0;  // used_bytes(), while used_known_
  bool used_known_ = false;
  std::optional<uint64_t> full_from_, full_until_, lie_at_, break_at_;
  uint64_t now_ = 0;     // the operation being made
  bool lying_ = false;   // it reports an error once its work is done
  std::set<std::string> broken_;  // paths whose every operation fails
  std::string fail_reason_ = "simulated failure";
  std::optional<Fault> first_fault_;
  std::set<std::string> locks_;
  std::vector<Move> moves_;  // renames since the last power cut
};

}  // namespace brindlex::testing
