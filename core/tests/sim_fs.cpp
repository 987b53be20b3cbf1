/*
 * Simulates a disk in memory for tests: a tree of shared nodes in which each file keeps current
 * and flushed bytes and each directory keeps current and flushed entries, so a power cut can roll
 * back whatever was not synced. Every filesystem call first passes through begin, which numbers
 * the operation and applies the faults injected for that number or path. Changing calls end with
 * after, which turns a planned lie into an error once the effect is in place. Writes are trimmed
 * by a byte quota and refused during a full-disk window. changes and the recorded moves find
 * unflushed names, which power_cut restores from the flushed state; put, get and exists let tests
 * set up and inspect the tree without counting an operation.
 */
#include "sim_fs.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace brindlex::testing {
namespace {

// Splits a path into entry names, dropping empty parts, the root and "."; ".." is kept so that
// lookup can refuse it. Example: "/a/./b" gives {"a", "b"}.
std::vector<std::string> components(const Path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

// sim_error picks the error kind by comparing the reason text exactly, so these texts must stay as
// they are.
constexpr std::string_view kNoSuchFile = "No such file or directory";
constexpr std::string_view kLockedElsewhere = "it is locked by another process";
constexpr std::string_view kNoSpace = "No space left on device";

// Errors carry their kind the way the real disk's do: only a missing path is
// "not found"; injected failures look like a disk that failed.
FsError sim_error(std::string_view op, const Path& path, std::string_view why) {
  FsCode code = why == kNoSuchFile ? FsCode::NotFound : FsCode::IoError;
  if (why == "the file is too large") code = FsCode::TooLarge;
  if (why == kLockedElsewhere) code = FsCode::Busy;
  return FsError(code, fmt::format("{} {}: {}", op, path.string(), why));
}

}  // namespace

// The root is the only node made here and is always a directory.
SimFs::SimFs() : root_(std::make_shared<Node>()) { root_->dir = true; }

// The file entry `name` in dir, made empty when missing. The node is made
// before the entry, so that memory running out never leaves an empty slot.
SimFs::NodePtr& SimFs::entry(const NodePtr& dir, const std::string& name) {
  auto it = dir->entries.find(name);
  if (it == dir->entries.end()) it = dir->entries.emplace(name, std::make_shared<Node>()).first;
  return it->second;
}

// Keeps only the first injected failure, with its operation index and text, until clear_faults;
// later failures are still returned but not recorded.
FsError SimFs::injected(const char* op, const Path& path, std::string_view why) {
  FsError error = sim_error(op, path, why);
  if (!first_fault_) first_fault_ = Fault{now_, error.text()};
  return error;
}

// Every simulated call runs this first, so the index counts every call, failed ones included. A
// crash fails the call and every later one but is not recorded as a fault. The quota is fixed
// once, at its operation, to the bytes used then plus the slack. The path is normalized so that
// "d/", "d/." and "d" all match one broken key. A broken path fails every later call made on it.
// Example: with fail_at_ = 3 only the fourth call fails; with fail_from_ = 3 the fourth and every
// later one fail.
FsResult<> SimFs::begin(const char* op, const Path& path, bool changes) {
  uint64_t index = ops_++;
  now_ = index;
  lying_ = false;
  if (crash_at_ && index >= *crash_at_) return sim_error(op, path, "simulated crash");
  if (quota_at_ && index >= *quota_at_) {
    quota_ = used_bytes() + quota_slack_;
    quota_at_.reset();
  }
  Path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path()) normal = normal.parent_path();  // "d/" is "d"
  std::string key = normal.string();
  bool fails = (fail_at_ && index == *fail_at_) || (fail_from_ && index >= *fail_from_);
  if (break_at_ && index == *break_at_) {
    broken_.insert(key);
    fails = true;
  }
  if (fails || (!broken_.empty() && broken_.count(key))) return injected(op, path, fail_reason_);
  // A lie makes a call that only reads fail at once; a changing call instead does its work (a
  // write stores half its bytes) and then reports failure through after.
  if (lie_at_ && index == *lie_at_) {
    if (!changes) return injected(op, path, fail_reason_);
    lying_ = true;
  }
  // Only calls that got through advance the clock that stamps mtimes.
  ++clock_;
  return {};
}

// Clears lying_ so the lie is reported once, after the effect is already applied.
FsResult<> SimFs::after(const char* op, const Path& path) {
  if (!lying_) return {};
  lying_ = false;
  return injected(op, path, fail_reason_);
}

// The disk is full for operation indices in [full_from_, full_until_), or from full_from_ on when
// no end is set. Example: from 5 until 7, operations 5 and 6 see a full disk.
bool SimFs::full() const { return full_from_ && now_ >= *full_from_ && (!full_until_ || now_ < *full_until_); }

// Checks only the full window; the quota is applied by fitting, which trims a write.
FsResult<> SimFs::room(const char* op, const Path& path) {
  if (!full()) return {};
  return injected(op, path, kNoSpace);
}

FsResult<> SimFs::room_for_dir(const char* op, const Path& path) {
  // A directory holds no bytes, so it also needs the quota to have some room left; with no quota
  // room_left is empty and never equals 0.
  if (full() || room_left() == uint64_t(0)) return injected(op, path, kNoSpace);
  return {};
}

// Empty when no quota is set; 0 rather than wrapping when usage is already past the quota, as it
// can be after put.
std::optional<uint64_t> SimFs::room_left() {
  if (!quota_) return std::nullopt;
  uint64_t used = used_bytes();
  return used < *quota_ ? *quota_ - used : 0;
}

// Example: with 20 bytes of room a 50-byte write keeps 20; with no quota it keeps all 50.
uint64_t SimFs::fitting(uint64_t wanted) { return std::min(wanted, room_left().value_or(wanted)); }

void SimFs::resized(uint64_t before, uint64_t after) {
  // When the count is not known nothing is adjusted, since the next used_bytes walks the tree
  // anyway.
  if (used_known_) used_ = used_ - before + after;
}

// Sets the text of later injected failures to the generic message for the errno value err.
void SimFs::fail_with(int err) { fail_reason_ = std::error_code(err, std::generic_category()).message(); }

// Returns null for a missing name, for a path passing through a file, or for any "..". An empty
// path or "/" gives the root.
SimFs::NodePtr SimFs::lookup(const Path& path) {
  NodePtr cur = root_;
  for (const auto& c : components(path)) {
    if (!cur->dir) return nullptr;
    if (c == "..") return nullptr;
    auto it = cur->entries.find(c);
    if (it == cur->entries.end()) return nullptr;
    cur = it->second;
  }
  return cur;
}

// Returns the directory holding the last name, together with that name; the directory is null when
// the path is empty, a parent is missing or a parent is a file.
std::pair<SimFs::NodePtr, std::string> SimFs::parent_of(const Path& path) {
  auto parts = components(path);
  if (parts.empty()) return {nullptr, ""};
  std::string last = parts.back();
  parts.pop_back();
  NodePtr cur = root_;
  for (const auto& c : parts) {
    if (!cur->dir) return {nullptr, last};
    auto it = cur->entries.find(c);
    if (it == cur->entries.end()) return {nullptr, last};
    cur = it->second;
  }
  if (!cur->dir) return {nullptr, last};
  return {cur, last};
}

// Replaces a file's contents; through a shared node every link to it sees the new bytes. Without
// flush only the current bytes change, so a power cut brings back the last flushed ones.
FsResult<> SimFs::write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) {
  BX_TRY(begin("cannot create", path));
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot create", path, kNoSuchFile);
  auto existing = dir->entries.find(name);
  NodePtr old = existing == dir->entries.end() ? nullptr : existing->second;
  if (old && old->dir) return sim_error("cannot create", path, "Is a directory");
  // Made before the room check, so a full disk leaves an existing but empty file.
  NodePtr& slot = entry(dir, name);
  slot->mtime = clock_;
  // The file is made (or cut to nothing) before the write finds no room.
  resized(slot->data.size(), 0);
  slot->data.clear();
  BX_TRY(room("cannot write", path));
  // Example: a lied 10-byte write stores 5 bytes; a quota with 3 bytes of room then keeps 3 and
  // reports no space.
  size_t size = lying_ ? bytes.size() / 2 : bytes.size();
  size_t fits = size_t(fitting(size));
  slot->data.assign(bytes.begin(), bytes.begin() + ptrdiff_t(fits));
  resized(0, fits);
  if (fits < size) return injected("cannot write", path, kNoSpace);
  if (lying_) return after("cannot write", path);
  if (flush) {
    slot->durable_data = slot->data;
    ++flushes_;
  }
  return {};
}

// Counted again only after a change of the tree; a file's contents changing
// size moves the count by the difference (a file reached by several links
// is counted once, so the difference is too).
uint64_t SimFs::used_bytes() {
  if (used_known_) return used_;
  uint64_t used = 0;
  // A node reached by several links is counted once; only current bytes count, not flushed ones.
  std::set<Node*> seen;
  std::function<void(const NodePtr&)> walk = [&](const NodePtr& node) {
    if (!seen.insert(node.get()).second) return;
    used += node->data.size();
    for (const auto& [name, child] : node->entries) walk(child);
  };
  walk(root_);
  used_ = used;
  used_known_ = true;
  return used;
}

// Makes the current bytes the flushed ones. Under a lie the flush still happens but failure is
// reported.
FsResult<> SimFs::sync_file(const Path& path) {
  BX_TRY(begin("cannot flush", path));
  NodePtr n = lookup(path);
  if (!n || n->dir) return sim_error("cannot open", path, kNoSuchFile);
  n->durable_data = n->data;
  ++flushes_;
  return after("cannot flush", path);
}

// Creates the file when missing. An empty append skips the full-disk check, so it still creates
// the file during a full window.
FsResult<> SimFs::append_file(const Path& path, std::span<const uint8_t> bytes) {
  BX_TRY(begin("cannot open", path));
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot open", path, kNoSuchFile);
  auto existing = dir->entries.find(name);
  NodePtr old = existing == dir->entries.end() ? nullptr : existing->second;
  if (old && old->dir) return sim_error("cannot open", path, "Is a directory");
  NodePtr& slot = entry(dir, name);
  if (!bytes.empty()) BX_TRY(room("cannot write", path));
  size_t size = lying_ ? bytes.size() / 2 : bytes.size();
  size_t fits = size_t(fitting(size));
  slot->data.insert(slot->data.end(), bytes.begin(), bytes.begin() + ptrdiff_t(fits));
  resized(0, fits);
  // The mtime moves even when the write was cut short by the quota.
  slot->mtime = clock_;
  if (fits < size) return injected("cannot write", path, kNoSpace);
  return after("cannot write", path);
}

FsResult<> SimFs::truncate_file(const Path& path) {
  BX_TRY(begin("cannot truncate", path));
  NodePtr n = lookup(path);
  if (!n || n->dir) return sim_error("cannot truncate", path, kNoSuchFile);
  resized(n->data.size(), 0);
  n->data.clear();
  return after("cannot truncate", path);
}

// Reads the current bytes, not the flushed ones. Example: with max_bytes 100 a 101-byte file fails
// with the too-large kind.
FsResult<std::vector<uint8_t>> SimFs::read_file(const Path& path, uint64_t max_bytes) {
  BX_TRY(begin("cannot open", path, /*changes=*/false));
  NodePtr n = lookup(path);
  if (!n) return sim_error("cannot open", path, kNoSuchFile);
  if (n->dir) return sim_error("cannot read", path, "Is a directory");
  if (n->data.size() > max_bytes) return sim_error("cannot read", path, "the file is too large");
  return n->data;
}

FsResult<> SimFs::sync_dir(const Path& dir) {
  BX_TRY(begin("cannot flush directory", dir));
  NodePtr n = lookup(dir);
  if (!n || !n->dir) return sim_error("cannot open directory", dir, kNoSuchFile);
  // Copied first, so that memory running out leaves the disk as it was.
  auto entries = n->entries;
  // Only the set of names becomes durable; the files in it keep their own flushed bytes, which
  // only sync_file or a flushed write update.
  n->durable_entries.swap(entries);
  ++flushes_;
  return after("cannot flush directory", dir);
}

// Creates each missing level in turn, each needing room, so a failure partway leaves the levels
// already made. An existing directory passes; a file in the way fails with "File exists".
FsResult<> SimFs::create_dirs(const Path& dir) {
  BX_TRY(begin("cannot create directory", dir));
  NodePtr cur = root_;
  for (const auto& c : components(dir)) {
    auto it = cur->entries.find(c);
    if (it == cur->entries.end()) {
      BX_TRY(room_for_dir("cannot create directory", dir));
      auto node = std::make_shared<Node>();
      node->dir = true;
      node->mtime = clock_;
      it = cur->entries.emplace(c, std::move(node)).first;
    } else if (!it->second->dir) {
      return sim_error("cannot create directory", dir, "File exists");
    }
    cur = it->second;
  }
  return after("cannot create directory", dir);
}

FsResult<> SimFs::create_dir(const Path& dir) {
  BX_TRY(begin("cannot create directory", dir));
  auto [parent, name] = parent_of(dir);
  if (!parent) return sim_error("cannot create directory", dir, kNoSuchFile);
  // Any existing entry fails, a directory included.
  if (parent->entries.count(name)) return sim_error("cannot create directory", dir, "File exists");
  BX_TRY(room_for_dir("cannot create directory", dir));
  auto node = std::make_shared<Node>();
  node->dir = true;
  node->mtime = clock_;
  parent->entries[name] = node;
  return after("cannot create directory", dir);
}

FsResult<> SimFs::rename(const Path& from, const Path& to) {
  BX_TRY(begin("cannot rename", from));
  auto [fdir, fname] = parent_of(from);
  auto [tdir, tname] = parent_of(to);
  if (!fdir || !tdir || !fdir->entries.count(fname)) return sim_error("cannot rename", from, kNoSuchFile);
  NodePtr node = fdir->entries[fname];
  auto existing = tdir->entries.find(tname);
  // A target holding the same node, such as the same path or another link of the same file, is
  // replaced without the kind checks.
  if (existing != tdir->entries.end() && existing->second != node) {
    if (existing->second->dir != node->dir) return sim_error("cannot rename", to, "kind mismatch");
    if (node->dir && !existing->second->entries.empty())
      return sim_error("cannot rename", to, "Directory not empty");
  }
  // Everything that allocates comes first, so that memory running out in
  // a test leaves the tree as it was.
  moves_.reserve(moves_.size() + 1);
  // Recorded so that changes can tie the old name's removal to the new name's arrival.
  Move move{fdir, tdir, node, fname, tname};
  tdir->entries.try_emplace(tname, node);
  fdir->entries.erase(fname);
  tdir->entries[tname] = node;
  moves_.push_back(std::move(move));
  reshaped();  // a file renamed over frees what it held
  return after("cannot rename", from);
}

// Makes a second name for the same node, so writes through either name show at both. Directories
// cannot be linked and the new name must not exist.
FsResult<> SimFs::link(const Path& from, const Path& to) {
  BX_TRY(begin("cannot link", to));
  NodePtr n = lookup(from);
  auto [tdir, tname] = parent_of(to);
  if (!n || n->dir || !tdir) return sim_error("cannot link", to, kNoSuchFile);
  if (tdir->entries.count(tname)) return sim_error("cannot link", to, "File exists");
  BX_TRY(room("cannot link", to));
  tdir->entries[tname] = n;
  return after("cannot link", to);
}

FsResult<> SimFs::remove(const Path& path) {
  BX_TRY(begin("cannot remove", path));
  auto [dir, name] = parent_of(path);
  // Removing one link of a shared node leaves the others with its bytes.
  if (!dir || !dir->entries.count(name)) return sim_error("cannot remove", path, kNoSuchFile);
  if (dir->entries[name]->dir && !dir->entries[name]->entries.empty())
    return sim_error("cannot remove", path, "Directory not empty");
  dir->entries.erase(name);
  reshaped();
  return after("cannot remove", path);
}

// Removes entry by entry, each one an operation of its own, like a real
// recursive delete: a crash can leave a tree partly removed.
FsResult<> SimFs::remove_tree(const Path& path) {
  // The first step only reads, so a lie fails it before anything is removed. A missing path
  // succeeds. Example: removing d holding a and b takes four operations, this check, a, b and then
  // d; a crash at the third leaves d with b in it.
  BX_TRY(begin("cannot remove", path, /*changes=*/false));
  auto [dir, name] = parent_of(path);
  if (!dir || !dir->entries.count(name)) return {};
  BX_TRY(remove_children(dir->entries[name], path));
  BX_TRY(begin("cannot remove", path));
  dir->entries.erase(name);
  reshaped();
  return after("cannot remove", path);
}

// Takes the first entry each time because the erase invalidates iterators. Children go before
// their parent's entry; a lie on one entry removes it, reports failure and stops the walk.
FsResult<> SimFs::remove_children(const NodePtr& node, const Path& path) {
  if (!node->dir) return {};
  while (!node->entries.empty()) {
    auto it = node->entries.begin();
    Path child = path / it->first;
    BX_TRY(remove_children(it->second, child));
    BX_TRY(begin("cannot remove", child));
    node->entries.erase(it);
    reshaped();
    BX_TRY(after("cannot remove", child));
  }
  return {};
}

FsResult<std::vector<DirEntry>> SimFs::list(const Path& dir, bool with_times) {
  BX_TRY(begin("cannot list", dir, /*changes=*/false));
  NodePtr n = lookup(dir);
  if (!n || !n->dir) return sim_error("cannot list", dir, kNoSuchFile);
  std::vector<DirEntry> out;
  for (const auto& [name, child] : n->entries) {
    out.push_back(
        DirEntry{name, child->dir ? FileKind::Directory : FileKind::File, with_times ? child->mtime : 0});
  }
  return out;
}

FsResult<FileStat> SimFs::stat(const Path& path) {
  BX_TRY(begin("cannot examine", path, /*changes=*/false));
  NodePtr n = lookup(path);
  // A missing path is not an error: it yields a default FileStat.
  if (!n) return FileStat{};
  return FileStat{n->dir ? FileKind::Directory : FileKind::File, n->mtime, n->data.size()};
}

namespace {
// Releases its key from the set it was given when destroyed; the set is held by reference, so the
// lock must not outlive it.
class SimLock : public FileLock {
 public:
  SimLock(std::set<std::string>& held, std::string key) : held_(held), key_(std::move(key)) {}
  ~SimLock() override { held_.erase(key_); }

 private:
  std::set<std::string>& held_;
  std::string key_;
};
}  // namespace

FsResult<std::unique_ptr<FileLock>> SimFs::lock_exclusive(const Path& path) {
  // A lock that reports failure is not held: it never changes the disk.
  BX_TRY(begin("cannot lock", path, /*changes=*/false));
  // Locks are keyed by the normalized path, so a second lock on the same file fails as busy even
  // from the same SimFs.
  std::string key = path.lexically_normal().string();
  if (locks_.count(key)) return sim_error("cannot lock", path, kLockedElsewhere);
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot open lock file", path, kNoSuchFile);
  if (!dir->entries.count(name)) {
    // A missing lock file is created empty, which a full disk refuses.
    BX_TRY(room("cannot create", path));
    dir->entries.emplace(name, std::make_shared<Node>());
  }
  // The holder first: memory running out on the way leaves nothing locked.
  auto lock = std::make_unique<SimLock>(locks_, key);
  locks_.insert(key);
  return std::unique_ptr<FileLock>(std::move(lock));
}

// Deep-copies the tree, mapping each original node to one copy, so links and nodes shared by
// current and flushed entries stay shared. The operation count, flush count, clock and moves are
// carried over; fault settings, locks and the quota are not. A move whose nodes are no longer
// reachable is dropped.
std::unique_ptr<SimFs> SimFs::clone() const {
  auto out = std::make_unique<SimFs>();
  std::map<const Node*, NodePtr> copies;
  std::function<NodePtr(const NodePtr&)> copy = [&](const NodePtr& n) -> NodePtr {
    if (auto it = copies.find(n.get()); it != copies.end()) return it->second;
    auto c = std::make_shared<Node>();
    copies.emplace(n.get(), c);
    c->dir = n->dir;
    c->data = n->data;
    c->durable_data = n->durable_data;
    c->mtime = n->mtime;
    c->mode = n->mode;
    for (const auto& [name, child] : n->entries) c->entries[name] = copy(child);
    for (const auto& [name, child] : n->durable_entries) c->durable_entries[name] = copy(child);
    return c;
  };
  out->root_ = copy(root_);
  out->ops_ = ops_;
  out->flushes_ = flushes_;
  out->clock_ = clock_;
  for (const Move& m : moves_) {
    auto it = copies.find(m.node.get());
    if (it == copies.end() || !copies.count(m.from_dir.get()) || !copies.count(m.to_dir.get())) continue;
    out->moves_.push_back(
        Move{copies[m.from_dir.get()], copies[m.to_dir.get()], it->second, m.from_name, m.to_name});
  }
  return out;
}

std::vector<SimFs::Change> SimFs::changes() {
  std::vector<Change> out;
  std::set<Node*> seen;
  // Walks what the process sees and what the disk holds, so that entries of a
  // directory removed since its last flush are found too.
  std::function<void(const NodePtr&, const std::string&)> walk = [&](const NodePtr& node,
                                                                     const std::string& path) {
    // Directories shared by several names are walked once; files have no entries to compare.
    if (!node->dir || !seen.insert(node.get()).second) return;
    std::set<std::string> names;
    for (const auto& e : node->entries) names.insert(e.first);
    for (const auto& e : node->durable_entries) names.insert(e.first);
    for (const std::string& name : names) {
      auto now_it = node->entries.find(name);
      auto before_it = node->durable_entries.find(name);
      NodePtr now = now_it == node->entries.end() ? nullptr : now_it->second;
      NodePtr before = before_it == node->durable_entries.end() ? nullptr : before_it->second;
      std::string child = path + "/" + name;
      // A name whose current node differs from its flushed one was added, removed or replaced
      // since the last flush. Paths begin with "/", e.g. "/d/f".
      if (now != before) out.push_back(Change{node, name, child});
      if (now) walk(now, child);
      if (before && before != now) walk(before, child);
    }
  };
  walk(root_, "");
  // The old name of a rename goes or stays with its new name.
  for (Change& c : out) {
    for (const Move& m : moves_) {
      // Example: after renaming /a to /b without a sync, "/a" (now gone) and "/b" (now new) both
      // change, and "/a" takes the path "/b", so one drop decision restores both or keeps both.
      if (m.from_dir != c.dir || m.from_name != c.name) continue;
      auto before = c.dir->durable_entries.find(c.name);
      if (before == c.dir->durable_entries.end() || before->second != m.node) continue;
      for (const Change& target : out) {
        if (target.dir == m.to_dir && target.name == m.to_name && m.to_dir->entries.count(m.to_name) &&
            m.to_dir->entries.at(m.to_name) == m.node) {
          c.path = target.path;
        }
      }
    }
  }
  return out;
}

// Unique and sorted; a renamed pair appears once, under its new name.
std::vector<std::string> SimFs::unflushed_entries() {
  std::set<std::string> paths;
  for (const Change& c : changes()) paths.insert(c.path);
  return {paths.begin(), paths.end()};
}

// The operation count is not reset, so indices set after this keep counting from where the calls
// are.
void SimFs::clear_faults() {
  fail_at_.reset();
  fail_from_.reset();
  crash_at_.reset();
  full_from_.reset();
  full_until_.reset();
  lie_at_.reset();
  break_at_.reset();
  quota_.reset();
  quota_at_.reset();
  lying_ = false;
  broken_.clear();
  first_fault_.reset();
}

// A null drop loses every unflushed change; otherwise only paths for which drop returns true are
// rolled back to their flushed entry, or erased when they had none.
void SimFs::power_cut(const std::function<bool(const std::string&)>& drop) {
  for (const Change& c : changes()) {
    if (drop && !drop(c.path)) continue;
    auto before = c.dir->durable_entries.find(c.name);
    if (before == c.dir->durable_entries.end()) {
      c.dir->entries.erase(c.name);
    } else {
      c.dir->entries[c.name] = before->second;
    }
  }
  // What is left is what the disk holds from now on.
  std::set<Node*> seen;
  // File bytes fall back to their flushed copy and each directory's current entries become
  // durable, walking only what is left after the rollback.
  std::function<void(const NodePtr&)> settle = [&](const NodePtr& node) {
    if (!seen.insert(node.get()).second) return;
    if (!node->dir) {
      node->data = node->durable_data;
      return;
    }
    node->durable_entries = node->entries;
    for (const auto& [name, child] : node->entries) settle(child);
  };
  settle(root_);
  moves_.clear();
  locks_.clear();
  reshaped();
  clear_faults();
}

// Sets up a file outside the simulation: no operation is counted and no fault applies. Missing
// parents are created, a directory at the final name is replaced, and the bytes and every touched
// directory's entries are made durable, so the file survives a power cut.
void SimFs::put(const Path& path, std::string_view bytes) {
  auto parts = components(path);
  NodePtr cur = root_;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    NodePtr& slot = cur->entries[parts[i]];
    if (!slot) {
      slot = std::make_shared<Node>();
      slot->dir = true;
    }
    cur->durable_entries = cur->entries;
    cur = slot;
  }
  NodePtr& slot = cur->entries[parts.back()];
  if (!slot || slot->dir) slot = std::make_shared<Node>();
  slot->data.assign(bytes.begin(), bytes.end());
  slot->durable_data = slot->data;
  // Advancing the clock first gives each put an mtime later than anything before it.
  slot->mtime = ++clock_;
  cur->durable_entries = cur->entries;
  reshaped();
}

// Reads current bytes without counting an operation; directories and missing paths give nothing.
std::optional<std::string> SimFs::get(const Path& path) {
  NodePtr n = lookup(path);
  if (!n || n->dir) return std::nullopt;
  return std::string(n->data.begin(), n->data.end());
}

bool SimFs::exists(const Path& path) { return lookup(path) != nullptr; }

// Fails when any entry already has the name. Every fault check comes before the node is made, so a
// failed call leaves no file.
FsResult<> SimFs::write_new_file(const Path& path, std::span<const uint8_t> bytes, bool flush,
                                 unsigned mode) {
  BX_TRY(begin("cannot create", path));
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot create", path, kNoSuchFile);
  if (dir->entries.count(name)) return sim_error("cannot create", path, "File exists");
  // A full disk: the file the call made is removed again, as the real one
  // does with a file it could not finish.
  BX_TRY(room("cannot write", path));
  // Example: with 3 bytes of room a 5-byte write fails whole, storing nothing, unlike write_file.
  if (fitting(bytes.size()) < bytes.size()) return injected("cannot write", path, kNoSpace);
  // So is one whose write fails after half its bytes.
  if (lying_) return after("cannot write", path);
  auto node = std::make_shared<Node>();
  node->data.assign(bytes.begin(), bytes.end());
  node->mtime = clock_;
  // Keeps only the permission and special mode bits of the given mode.
  node->mode = mode & 07777;
  if (flush) {
    node->durable_data = node->data;
    ++flushes_;
  }
  uint64_t size = node->data.size();
  dir->entries.emplace(name, std::move(node));
  resized(0, size);
  return {};
}

FsResult<> SimFs::make_private(const Path& dir) {
  BX_TRY(begin("cannot make private", dir));
  NodePtr n = lookup(dir);
  if (!n) return sim_error("cannot examine", dir, kNoSuchFile);
  if (!n->dir) return sim_error("cannot use", dir, "Not a directory");
  // A mode of 0 means none was set and lstat already reports the private default, so it is left
  // alone; otherwise group and other bits are cleared, e.g. 0755 becomes 0700.
  if (n->mode != 0) n->mode &= 07700;
  return after("cannot make private", dir);
}

FsResult<EntryStat> SimFs::lstat(const Path& path) {
  BX_TRY(begin("cannot examine", path, /*changes=*/false));
  NodePtr n = lookup(path);
  if (!n) return EntryStat{};
  // Without a set mode the entry reports the private default for its kind; every entry is reported
  // as owned.
  unsigned mode = n->mode != 0 ? n->mode : n->dir ? kPrivateDirMode : kPrivateFileMode;
  return EntryStat{n->dir ? FileKind::Directory : FileKind::File, mode, /*owned=*/true};
}

}  // namespace brindlex::testing
