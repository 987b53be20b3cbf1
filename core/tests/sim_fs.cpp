#include "sim_fs.h"

#include <fmt/format.h>

namespace brindlex::testing {
namespace {

std::vector<std::string> components(const Path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    std::string s = part.string();
    if (s.empty() || s == "/" || s == ".") continue;
    out.push_back(s);
  }
  return out;
}

CoreError sim_error(std::string_view op, const Path& path, std::string_view why) {
  return CoreError::io(fmt::format("{} {}: {}", op, path.string(), why));
}

}  // namespace

SimFs::SimFs() : root_(std::make_shared<Node>()) { root_->dir = true; }

Result<void> SimFs::begin(const char* op, const Path& path) {
  uint64_t index = ops_++;
  if (crash_at_ && index >= *crash_at_) return sim_error(op, path, "simulated crash");
  if (fail_at_ && index == *fail_at_) return sim_error(op, path, "simulated failure");
  ++clock_;
  return {};
}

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

Result<void> SimFs::write_file(const Path& path, std::span<const uint8_t> bytes, bool flush) {
  BX_TRY(begin("cannot create", path));
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot create", path, "No such file or directory");
  NodePtr& slot = dir->entries[name];
  if (slot && slot->dir) return sim_error("cannot create", path, "Is a directory");
  if (!slot) slot = std::make_shared<Node>();
  slot->data.assign(bytes.begin(), bytes.end());
  slot->mtime = clock_;
  if (flush) {
    slot->durable_data = slot->data;
    ++flushes_;
  }
  return {};
}

Result<void> SimFs::sync_file(const Path& path) {
  BX_TRY(begin("cannot flush", path));
  NodePtr n = lookup(path);
  if (!n || n->dir) return sim_error("cannot open", path, "No such file or directory");
  n->durable_data = n->data;
  ++flushes_;
  return {};
}

Result<void> SimFs::append_file(const Path& path, std::span<const uint8_t> bytes) {
  BX_TRY(begin("cannot open", path));
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot open", path, "No such file or directory");
  NodePtr& slot = dir->entries[name];
  if (slot && slot->dir) return sim_error("cannot open", path, "Is a directory");
  if (!slot) slot = std::make_shared<Node>();
  slot->data.insert(slot->data.end(), bytes.begin(), bytes.end());
  slot->mtime = clock_;
  return {};
}

Result<void> SimFs::truncate_file(const Path& path) {
  BX_TRY(begin("cannot truncate", path));
  NodePtr n = lookup(path);
  if (!n || n->dir) return sim_error("cannot truncate", path, "No such file or directory");
  n->data.clear();
  return {};
}

Result<std::vector<uint8_t>> SimFs::read_file(const Path& path, uint64_t max_bytes) {
  BX_TRY(begin("cannot open", path));
  NodePtr n = lookup(path);
  if (!n) return sim_error("cannot open", path, "No such file or directory");
  if (n->dir) return sim_error("cannot read", path, "Is a directory");
  if (n->data.size() > max_bytes) return sim_error("cannot read", path, "the file is too large");
  return n->data;
}

Result<void> SimFs::sync_dir(const Path& dir) {
  BX_TRY(begin("cannot flush directory", dir));
  NodePtr n = lookup(dir);
  if (!n || !n->dir) return sim_error("cannot open directory", dir, "No such file or directory");
  n->durable_entries = n->entries;
  ++flushes_;
  return {};
}

Result<void> SimFs::create_dirs(const Path& dir) {
  BX_TRY(begin("cannot create directory", dir));
  NodePtr cur = root_;
  for (const auto& c : components(dir)) {
    NodePtr& slot = cur->entries[c];
    if (!slot) {
      slot = std::make_shared<Node>();
      slot->dir = true;
      slot->mtime = clock_;
    } else if (!slot->dir) {
      return sim_error("cannot create directory", dir, "File exists");
    }
    cur = slot;
  }
  return {};
}

Result<void> SimFs::rename(const Path& from, const Path& to) {
  BX_TRY(begin("cannot rename", from));
  auto [fdir, fname] = parent_of(from);
  auto [tdir, tname] = parent_of(to);
  if (!fdir || !tdir || !fdir->entries.count(fname)) return sim_error("cannot rename", from, "No such file");
  NodePtr node = fdir->entries[fname];
  auto existing = tdir->entries.find(tname);
  if (existing != tdir->entries.end() && existing->second != node) {
    if (existing->second->dir != node->dir) return sim_error("cannot rename", to, "kind mismatch");
    if (node->dir && !existing->second->entries.empty())
      return sim_error("cannot rename", to, "Directory not empty");
  }
  fdir->entries.erase(fname);
  tdir->entries[tname] = node;
  return {};
}

Result<void> SimFs::link(const Path& from, const Path& to) {
  BX_TRY(begin("cannot link", to));
  NodePtr n = lookup(from);
  auto [tdir, tname] = parent_of(to);
  if (!n || n->dir || !tdir) return sim_error("cannot link", to, "No such file or directory");
  if (tdir->entries.count(tname)) return sim_error("cannot link", to, "File exists");
  tdir->entries[tname] = n;
  return {};
}

Result<void> SimFs::remove(const Path& path) {
  BX_TRY(begin("cannot remove", path));
  auto [dir, name] = parent_of(path);
  if (!dir || !dir->entries.count(name)) return sim_error("cannot remove", path, "No such file or directory");
  if (dir->entries[name]->dir && !dir->entries[name]->entries.empty())
    return sim_error("cannot remove", path, "Directory not empty");
  dir->entries.erase(name);
  return {};
}

// Removes entry by entry, each one an operation of its own, like a real
// recursive delete: a crash can leave a tree partly removed.
Result<void> SimFs::remove_tree(const Path& path) {
  BX_TRY(begin("cannot remove", path));
  auto [dir, name] = parent_of(path);
  if (!dir || !dir->entries.count(name)) return {};
  BX_TRY(remove_children(dir->entries[name], path));
  BX_TRY(begin("cannot remove", path));
  dir->entries.erase(name);
  return {};
}

Result<void> SimFs::remove_children(const NodePtr& node, const Path& path) {
  if (!node->dir) return {};
  while (!node->entries.empty()) {
    auto it = node->entries.begin();
    Path child = path / it->first;
    BX_TRY(remove_children(it->second, child));
    BX_TRY(begin("cannot remove", child));
    node->entries.erase(it);
  }
  return {};
}

Result<std::vector<DirEntry>> SimFs::list(const Path& dir, bool with_times) {
  BX_TRY(begin("cannot list", dir));
  NodePtr n = lookup(dir);
  if (!n || !n->dir) return sim_error("cannot list", dir, "No such file or directory");
  std::vector<DirEntry> out;
  for (const auto& [name, child] : n->entries) {
    out.push_back(
        DirEntry{name, child->dir ? FileKind::Directory : FileKind::File, with_times ? child->mtime : 0});
  }
  return out;
}

FileStat SimFs::stat(const Path& path) {
  if (!begin("cannot examine", path)) return FileStat{};
  NodePtr n = lookup(path);
  if (!n) return FileStat{};
  return FileStat{n->dir ? FileKind::Directory : FileKind::File, n->mtime, n->data.size()};
}

namespace {
class SimLock : public FileLock {
 public:
  SimLock(std::set<std::string>& held, std::string key) : held_(held), key_(std::move(key)) {}
  ~SimLock() override { held_.erase(key_); }

 private:
  std::set<std::string>& held_;
  std::string key_;
};
}  // namespace

Result<std::unique_ptr<FileLock>> SimFs::lock_exclusive(const Path& path) {
  BX_TRY(begin("cannot lock", path));
  std::string key = path.lexically_normal().string();
  if (locks_.count(key)) return sim_error("cannot lock", path, "it is locked by another process");
  auto [dir, name] = parent_of(path);
  if (!dir) return sim_error("cannot open lock file", path, "No such file or directory");
  if (!dir->entries.count(name)) dir->entries[name] = std::make_shared<Node>();
  locks_.insert(key);
  return std::unique_ptr<FileLock>(new SimLock(locks_, key));
}

void SimFs::revert(const NodePtr& node, std::set<Node*>& seen) {
  if (!seen.insert(node.get()).second) return;
  if (node->dir) {
    node->entries = node->durable_entries;
    for (auto& [name, child] : node->entries) revert(child, seen);
  } else {
    node->data = node->durable_data;
  }
}

void SimFs::power_cut() {
  std::set<Node*> seen;
  revert(root_, seen);
  locks_.clear();
  clear_faults();
}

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
  slot->mtime = ++clock_;
  cur->durable_entries = cur->entries;
}

std::optional<std::string> SimFs::get(const Path& path) {
  NodePtr n = lookup(path);
  if (!n || n->dir) return std::nullopt;
  return std::string(n->data.begin(), n->data.end());
}

bool SimFs::exists(const Path& path) { return lookup(path) != nullptr; }

}  // namespace brindlex::testing
