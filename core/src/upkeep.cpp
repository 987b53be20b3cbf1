#include "upkeep.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace brindlex {
namespace {

// The least work of a slice, in file operations, when it is cut short for
// a waiting edit.
constexpr size_t kDeletionFloor = 12;
constexpr size_t kHidingFloor = 16;
// Builds with more chunks than this are not kept in step in memory; their
// chains are cut by a full save at max_chain instead.
constexpr size_t kCompactMaxChunks = 262144;

}  // namespace

// ---------------------------------------------------------------------------
// The objects

std::optional<uint32_t> ChainMemory::length(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = lengths_.find(id);
  if (it == lengths_.end()) return std::nullopt;
  return it->second;
}

void ChainMemory::remember(uint64_t id, uint32_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  lengths_[id] = length;
  while (lengths_.size() > 64) lengths_.erase(lengths_.begin());
}

void ChainMemory::note_build(uint64_t chunks) {
  std::lock_guard<std::mutex> guard(lock_);
  build_chunks_ = chunks;
}

uint64_t ChainMemory::build_chunks() {
  std::lock_guard<std::mutex> guard(lock_);
  return build_chunks_;
}

void ChainMemory::note_full(uint64_t id, std::vector<ChunkKey> keys) {
  std::lock_guard<std::mutex> guard(lock_);
  unpublished_full_[id] = std::move(keys);
}

void ChainMemory::published(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = unpublished_full_.find(id);
  if (it == unpublished_full_.end()) return;
  full_id_ = id;
  full_keys_ = std::move(it->second);
  unpublished_full_.erase(it);
}

void ChainMemory::forget(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  lengths_.erase(id);
  unpublished_full_.erase(id);
  if (full_id_ == id) {
    full_id_.reset();
    full_keys_.clear();
  }
}

void KeepSet::note_prepared(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  unpublished_.insert(id);
}

void KeepSet::note_gone(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  unpublished_.erase(id);
}

bool KeepSet::is_unpublished(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  return unpublished_.count(id) != 0;
}

bool KeepSet::note_published(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  unpublished_.erase(id);
  return !unpublished_.empty();
}

void KeepSet::forget_unpublished() {
  std::lock_guard<std::mutex> guard(lock_);
  unpublished_.clear();
}

void DeletionQueue::make_room(size_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  dirs_.reserve(dirs_.size() + n);
  unflushed_.reserve(unflushed_.size() + n);
}

void DeletionQueue::add(Path dir) {
  std::lock_guard<std::mutex> guard(lock_);
  dirs_.push_back(std::move(dir));
}

void DeletionQueue::add(std::vector<Path> dirs) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Path& p : dirs) dirs_.push_back(std::move(p));
}

void DeletionQueue::add_unflushed(std::vector<Path> dirs) {
  std::lock_guard<std::mutex> guard(lock_);
  for (Path& p : dirs) unflushed_.push_back(std::move(p));
}

bool DeletionQueue::has_unflushed() {
  std::lock_guard<std::mutex> guard(lock_);
  return !unflushed_.empty();
}

void DeletionQueue::flushed() {
  std::lock_guard<std::mutex> guard(lock_);
  dirs_.reserve(dirs_.size() + unflushed_.size());
  for (Path& p : unflushed_) dirs_.push_back(std::move(p));
  unflushed_.clear();
}

bool DeletionQueue::has_dirs() {
  std::lock_guard<std::mutex> guard(lock_);
  return !dirs_.empty();
}

std::optional<Path> DeletionQueue::last_dir() {
  std::lock_guard<std::mutex> guard(lock_);
  if (dirs_.empty()) return std::nullopt;
  return dirs_.back();
}

void DeletionQueue::pop_dir() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!dirs_.empty()) dirs_.pop_back();
}

// ---------------------------------------------------------------------------
// Taking generations away

// A name under which dir can wait for deletion: "deleting-" and its name,
// made unique while an earlier one of the same name still waits.
Path Autosave::deleting_name(const std::string& name) {
  Path to = root_ / (std::string(kDeletingPrefix) + name);
  for (int n = 1;; ++n) {
    auto st = fs_->stat(to);
    if (!st || st->kind == FileKind::Missing) return to;
    to = root_ / fmt::format("{}{}.{}", kDeletingPrefix, name, n);
  }
}

// Renames a directory the loader never reads to a name that waits for
// deletion; no flush is needed, since nothing ever loads it under either name.
void Autosave::retire(const Path& dir) {
  Path to = deleting_name(dir.filename().string());
  bg_->deletion.make_room(1);
  if (fs_->rename(dir, to)) {
    bg_->deletion.add(std::move(to));
  } else {
    (void)fs_->remove_tree(dir);
  }
}

// Takes generation directories away so that none ever looks complete while
// partly gone: each is renamed to a name the loader ignores and the root is
// flushed; their files are deleted later by upkeep (delete_slice). The first
// generation that cannot be taken away stops the removal of the rest, so
// that when names come newest first, one that stays keeps its parents.
// Stops early when `end` has passed or `cap` were renamed; returns how many
// names it dealt with (all of them after a failure: the next publish finds
// the rest again).
size_t Autosave::hide_generations(const std::vector<std::string>& names,
                                  std::chrono::steady_clock::time_point end, size_t cap,
                                  const std::atomic<bool>* stop) {
  FileSystem& fs = *fs_;
  SliceBudget budget(std::min<size_t>(cap, kHidingFloor), cap, end, stop);
  // Room is made first: once renamed, a generation must reach the queue,
  // even when memory runs out.
  std::vector<Path> moved;
  moved.reserve(names.size());
  bg_->deletion.make_room(names.size());
  size_t done = 0;
  for (; done < names.size() && budget.more(); ++done) {
    const std::string& name = names[done];
    Path from = root_ / name;
    auto st = fs.stat(from);
    if (!st) {  // a later publish tries again
      done = names.size();
      break;
    }
    // Whatever becomes of it, its number may be free again soon.
    if (auto id = generation_id(name)) bg_->chains.forget(*id);
    if (st->kind == FileKind::Missing) continue;
    budget.spend();
    Path to = deleting_name(name);
    if (fs.rename(from, to)) {
      moved.push_back(std::move(to));
      continue;
    }
    // Renaming failed: make the generation incomplete durably, then delete.
    if (!make_incomplete(fs, from)) {
      done = names.size();
      break;
    }
    (void)fs.remove_tree(from);
  }
  // Until the root is flushed a renamed generation may come back whole after
  // a power cut, so its files stay until a later flush succeeds (upkeep
  // tries again). Failed preparations may get here from several threads at
  // once.
  if (!moved.empty()) {
    if (fs.sync_dir(root_)) {
      bg_->deletion.add(std::move(moved));
    } else {
      bg_->deletion.add_unflushed(std::move(moved));
    }
  }
  return done;
}

void Autosave::remove_generations(const std::vector<std::string>& names) {
  (void)hide_generations(names, UpkeepClock::time_point::max(), SIZE_MAX, nullptr);
}

// The generations on the chain of id, when the walk reached its true end:
// a generation without "parent", or a loop. Nothing when it did not (an
// error, or a link that cannot be followed): what the chain needs is then
// unknown, and nothing may be deleted for it.
std::optional<std::set<uint64_t>> Autosave::walk_chain(uint64_t id) {
  FileSystem& fs = *fs_;
  std::set<uint64_t> walked;
  uint64_t cur = id;
  for (uint32_t steps = 0; walked.insert(cur).second; ++steps) {
    if (steps >= kPublishKeepSteps) return std::nullopt;
    Path parent_file = generation_dir(root_, cur) / "parent";
    auto bytes = fs.read_file(parent_file, kMaxSmallFile);
    if (!bytes && bytes.error().not_found()) break;
    if (!bytes) return std::nullopt;
    std::string_view text = text_of(*bytes);
    auto parent = is_valid_utf8(text) ? parse_u64_text(text) : std::nullopt;
    if (!parent) return std::nullopt;
    auto complete = is_file(fs, generation_dir(root_, *parent) / "meta.bin");
    if (!complete || !*complete) return std::nullopt;
    cur = *parent;
  }
  return walked;
}

// Queues every generation of the root that is not in `keep` to be taken
// away, newest first, in place of what was queued; with `spare_unpublished`,
// not those prepared in this process and not yet published or discarded.
// False when the root could not be listed (nothing changes then).
bool Autosave::queue_off_chain(const std::set<uint64_t>& keep, bool spare_unpublished) {
  auto listed = fs_->list(root_, false);
  if (!listed) return false;
  std::vector<std::pair<uint64_t, std::string>> doomed;
  for (const auto& e : *listed) {
    auto n = generation_id(utf8_lossy(e.name));
    if (!n || keep.count(*n) || (spare_unpublished && bg_->keep.is_unpublished(*n))) continue;
    doomed.emplace_back(*n, e.name);
  }
  // Newest first: a generation that stays behind after a failure or a crash
  // still has its whole chain. After a power cut the root may keep a newer
  // one whose parent's rename reached the disk; such a generation fails to
  // load (it never loads wrong) and goes at the next publish.
  // They are taken away by upkeep, a few at a time, in this order; until
  // then each is a complete older build with its whole chain.
  std::sort(doomed.begin(), doomed.end(), std::greater<>());
  std::vector<std::string> names;
  names.reserve(doomed.size());
  for (auto& d : doomed) names.push_back(std::move(d.second));
  bg_->deletion.to_hide.swap(names);
  return true;
}

void Autosave::hide_off_chain(uint64_t id) {
  FileSystem& fs = *fs_;
  // The keep set is the chain of id. Deleting is right only when the walk
  // reached its true end (walk_chain); otherwise everything stays in place
  // and the next publish tries again.
  // The chain of a full generation is itself; the chain of a delta on the
  // last published generation is that one's chain and itself, kept from the
  // last publish without a walk.
  bool known = false;
  if (auto parent = read_text(fs, generation_dir(root_, id) / "parent")) {
    auto n = *parent ? parse_u64_text(**parent) : std::nullopt;
    if (!*parent) {
      bg_->keep.ids = {id};
      known = true;
    } else if (n && n == bg_->keep.tip && !bg_->keep.ids.count(id)) {
      bg_->keep.ids.insert(id);
      known = true;
    }
  }
  if (!known) {
    bg_->keep.tip.reset();
    auto walked = walk_chain(id);
    if (!walked) return;
    bg_->keep.ids = std::move(*walked);
  }
  bg_->keep.tip = id;
  const std::set<uint64_t>& keep = bg_->keep.ids;
  // A delta on the last published generation takes nothing off the chain:
  // generations off it were found at an earlier publish (or taken away
  // when discarded), so the root need not be listed again.
  bool others = bg_->keep.note_published(id);
  if (known && keep.size() > 1 && bg_->deletion.to_hide.empty() && !others) return;
  if (!queue_off_chain(keep, /*spare_unpublished=*/false)) return;
  bg_->keep.forget_unpublished();
  // The legacy flat layout goes the same way: its meta.bin first.
  Path legacy_meta = root_ / "meta.bin";
  auto meta_st = fs.stat(legacy_meta);
  bool had_meta = !meta_st || meta_st->kind != FileKind::Missing;
  if (had_meta) (void)fs.remove(legacy_meta);
  auto chunks_dir = is_dir(fs, root_ / "chunks");
  if (chunks_dir && *chunks_dir) {
    if (!had_meta || fs.sync_dir(root_)) (void)fs.remove_tree(root_ / "chunks");
  }
}

// ---------------------------------------------------------------------------
// Upkeep

bool Autosave::upkeep(std::optional<std::chrono::microseconds> slice, const std::atomic<bool>* stop) {
  auto end = UpkeepClock::now() + slice.value_or(options_.upkeep_slice);
  DeletionQueue& q = bg_->deletion;
  q.flush_wait.tick();
  q.remove_wait.tick();
  bg_->stop = stop;
  bool more = delete_slice(end);
  more = compact_slice(end) || more;
  bg_->stop = nullptr;
  return more || q.has_dirs() || !q.to_hide.empty() || (q.has_unflushed() && q.flush_wait.due_next()) ||
         (!q.stuck.empty() && q.remove_wait.due_next());
}

bool Autosave::delete_slice(std::chrono::steady_clock::time_point end) {
  FileSystem& fs = *fs_;
  DeletionQueue& q = bg_->deletion;
  if (!q.to_hide.empty()) {
    size_t done = hide_generations(q.to_hide, end, options_.upkeep_removals, bg_->stop);
    q.to_hide.erase(q.to_hide.begin(), q.to_hide.begin() + ptrdiff_t(done));
    return true;
  }
  if (q.has_unflushed() && q.flush_wait.due()) {
    if (fs.sync_dir(root_)) {
      q.flushed();
      q.flush_wait.succeeded();
    } else {
      q.flush_wait.failed();
    }
  }
  // Directories whose removal failed go back to the front of the line.
  if (!q.stuck.empty() && q.remove_wait.due()) {
    q.make_room(q.stuck.size());
    q.add(std::move(q.stuck));
    q.stuck.clear();
    q.listed = false;
  }
  if (!q.has_dirs()) return false;
  // At least about what one save makes (a delta generation is a few
  // entries), so that deleting keeps up with saves that never pause; more
  // on builds with very many chunks.
  size_t floor = kDeletionFloor;
  if (q.listed) floor = std::max<size_t>(floor, q.files.size() / 512);
  SliceBudget budget(floor, options_.upkeep_removals, end, bg_->stop);
  while (budget.more()) {
    std::optional<Path> last = q.last_dir();
    if (!last) break;
    const Path& dir = *last;
    if (!q.listed) {
      q.files.clear();
      if (auto listed = fs.list(dir / "chunks", false)) {
        for (const auto& e : *listed) q.files.push_back(dir / "chunks" / e.name);
      }
      q.listed = true;
      budget.spend();
      continue;
    }
    if (!q.files.empty()) {
      (void)fs.remove(q.files.back());
      q.files.pop_back();
      budget.spend();
      continue;
    }
    // What is left is a few small files and empty directories. A directory
    // that cannot be removed waits for its back-off and is tried again.
    if (fs.remove_tree(dir)) {
      if (q.stuck.empty()) q.remove_wait.succeeded();
    } else {
      q.stuck.push_back(dir);
      q.remove_wait.failed();
    }
    q.pop_dir();
    q.listed = false;
    budget.spend(4);
  }
  return q.has_dirs();
}

void Autosave::drop_compaction() {
  Compaction& c = bg_->compaction;
  if (c.compacting) retire(root_ / kCompacting);
  c.compacting = false;
  c.linked.clear();
  c.todo.clear();
  c.cursor.reset();
}

// A compaction that failed is tried again only once the chain has grown by
// a number of generations that doubles with each failure in a row: a disk
// that refuses the same work every time is not asked again at every slice,
// and a full disk keeps the room that deleting frees for the saves.
void Autosave::compaction_failed(uint64_t current) {
  Compaction& c = bg_->compaction;
  drop_compaction();
  uint32_t limit = std::max<uint32_t>(1, (options_.max_chain - options_.compact_from) / 4);
  c.backoff = std::min(limit, c.backoff == 0 ? 1 : c.backoff * 2);
  auto length = chain_length(current);
  c.retry_from = (length ? *length : options_.compact_from) + c.backoff;
}

namespace {

// Where the loader finds the chunk file of `key` in `gen`: its name as the
// directory lists it, kept only when it is not the one saves write.
ChunkSource chunk_source(uint64_t gen, ChunkKey key, const Path& file) {
  std::string name = file.filename().string();
  if (name == chunk_file_name(key)) name.clear();
  return ChunkSource{gen, std::move(name)};
}

}  // namespace

Path Autosave::source_path(ChunkKey key, const ChunkSource& source) const {
  return generation_dir(root_, source.gen) / "chunks" /
         (source.name.empty() ? chunk_file_name(key) : source.name);
}

// Brings the wanted chunk files from c.base forward to `current`, which
// must descend from it through deltas (any other chain fails). Applying the
// same generations again gives the same picture, so a walk cut short (by an
// error or by memory running out) is simply done again.
Result<void> Autosave::follow_chain_to(uint64_t current) {
  FileSystem& fs = *fs_;
  Compaction& c = bg_->compaction;
  std::vector<uint64_t> newer;
  for (uint64_t g = current; g != c.base;) {
    if (newer.size() > options_.max_chain) return CoreError::msg("autosave chain moved away");
    newer.push_back(g);
    BX_ASSIGN_OR_RETURN(auto text, read_text(fs, generation_dir(root_, g) / "parent"));
    auto parent = text ? parse_u64_text(*text) : std::nullopt;
    if (!parent) return CoreError::msg("autosave chain moved away");
    g = *parent;
  }
  // Oldest first, and in each generation its removals before its chunk
  // files, as the loader's merge resolves them (within one generation the
  // first name listed for a key wins there too).
  for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
    Path dir = generation_dir(root_, *it);
    BX_ASSIGN_OR_RETURN(auto removed, read_removed_keys(fs, dir));
    for (const ChunkKey& key : removed) {
      c.wanted.erase(key);
      if (c.compacting) c.todo.insert(key);
    }
    BX_ASSIGN_OR_RETURN(auto keys, list_chunk_keys(fs, dir / "chunks"));
    std::set<ChunkKey> seen;
    for (const auto& [key, path] : keys) {
      if (!seen.insert(key).second) continue;
      c.wanted[key] = chunk_source(*it, key, path);
      if (c.compacting) c.todo.insert(key);
    }
  }
  c.base = current;
  return {};
}

// Builds the picture of the current build's chunk files anew: from the last
// full generation published and the deltas since, or else from the whole
// chain, listed as the loader merges it.
bool Autosave::start_tracking(uint64_t current) {
  FileSystem& fs = *fs_;
  Compaction& c = bg_->compaction;
  drop_compaction();
  c.tracking = false;
  c.wanted.clear();
  if (bg_->chains.build_chunks() > kCompactMaxChunks) return false;
  std::optional<uint64_t> full_id;
  bg_->chains.with_full([&](uint64_t id, const std::vector<ChunkKey>& keys) {
    full_id = id;
    for (const ChunkKey& key : keys) c.wanted.emplace(key, ChunkSource{id, {}});
  });
  c.base = full_id.value_or(0);
  if (!full_id || !follow_chain_to(current)) {
    c.wanted.clear();
    auto files = merge_chain(fs, generation_dir(root_, current));
    if (!files || files->size() > kCompactMaxChunks) return false;
    for (const auto& [key, path] : *files) {
      auto holder = generation_id(path.parent_path().parent_path().filename().string());
      if (!holder) {
        c.wanted.clear();
        return false;
      }
      c.wanted.emplace_hint(c.wanted.end(), key, chunk_source(*holder, key, path));
    }
    c.base = current;
  }
  c.tracking = true;
  return true;
}

bool Autosave::compact_slice(std::chrono::steady_clock::time_point end) {
  FileSystem& fs = *fs_;
  Compaction& c = bg_->compaction;
  if (options_.compact_from >= options_.max_chain) return false;
  auto current = read_current(fs, root_);
  if (!current || !*current) {
    drop_compaction();
    c.tracking = false;
    return false;
  }
  uint64_t cur = **current;
  // The picture follows each published delta (one generation per save);
  // anything else (a full generation, a chain that moved) starts it anew.
  if (!c.tracking || (cur != c.base && !follow_chain_to(cur))) {
    if (c.tracking_failed == cur) return false;
    if (!start_tracking(cur)) {
      c.tracking_failed = cur;
      return false;
    }
  }
  Path staging = root_ / kCompacting;

  if (!c.compacting) {
    auto length = chain_length(cur);
    if (!length || *length < std::max(options_.compact_from, c.retry_from)) return false;
    auto st = fs.stat(staging);
    if (st && st->kind != FileKind::Missing) retire(staging);
    if (!st || !fs.create_dir(staging) || !fs.create_dir(staging / "chunks")) {
      if (st) retire(staging);
      compaction_failed(cur);
      return false;
    }
    // Every key is to be done; the state says "compacting" only once the
    // whole list is there.
    std::set<ChunkKey> todo;
    for (const auto& entry : c.wanted) todo.insert(todo.end(), entry.first);
    c.linked.clear();
    c.todo = std::move(todo);
    c.cursor.reset();
    c.compacting = true;
    return true;
  }

  // Enough links per slice that the build is done within compact_from more
  // saves (one slice per save, however slow the disk), so a chain started
  // at compact_from is cut well before twice that, and before max_chain.
  size_t room =
      std::max<size_t>(1, std::min(options_.compact_from, options_.max_chain - options_.compact_from) / 2);
  SliceBudget budget(c.wanted.size() / room + 1, options_.upkeep_links, end, bg_->stop);
  // One pass over the list from a cursor, so that chunks changed by every
  // save cost each slice nothing: one changed behind the cursor waits for
  // the end of the pass, and what is left then (the chunks changed since
  // the pass went by them) is done at once, so no stream of saves keeps the
  // build from being finished.
  auto it = c.cursor ? c.todo.lower_bound(*c.cursor) : c.todo.begin();
  bool wrapped = false;
  while (!c.todo.empty()) {
    if (it == c.todo.end()) {
      if (wrapped) break;
      wrapped = true;
      it = c.todo.begin();
      budget.at_least(std::min<size_t>(c.todo.size() * 2, size_t(options_.upkeep_links) * 2));
    }
    if (!budget.more()) break;
    const ChunkKey key = *it;
    auto want = c.wanted.find(key);
    auto have = c.linked.find(key);
    // The key leaves the list only once its file is as wanted: memory that
    // runs out half way leaves it to be done again.
    if (have != c.linked.end()) {
      if (want != c.wanted.end() && want->second.gen == have->second) {
        it = c.todo.erase(it);
        continue;
      }
      budget.spend();
      auto removed = fs.remove(staging / "chunks" / chunk_file_name(key));
      if (!removed && !removed.error().not_found()) {
        compaction_failed(cur);
        return false;
      }
      c.linked.erase(have);
    }
    if (want != c.wanted.end()) {
      budget.spend();
      Path source = source_path(key, want->second);
      Path target = staging / "chunks" / chunk_file_name(key);
      // Marked as perhaps there before the link: after a failure on the way
      // the file is replaced, whatever became of it.
      auto mark = c.linked.insert_or_assign(key, kLinkUnknown).first;
      if (!link_chunks({{source, target}})) {
        compaction_failed(cur);
        return false;
      }
      mark->second = want->second.gen;
    }
    it = c.todo.erase(it);
  }
  c.cursor.reset();
  if (it != c.todo.end()) c.cursor = *it;
  if (!c.todo.empty()) return true;
  if (!finish_compaction()) {
    compaction_failed(cur);
    return false;
  }
  c.backoff = 0;
  c.retry_from = 0;
  return false;
}

// Turns the finished "compacting" into a generation of its own and makes it
// current. It holds exactly the build of the current generation (c.base),
// so from any point a crash leaves, loading gives that build.
Result<void> Autosave::finish_compaction() {
  FileSystem& fs = *fs_;
  Compaction& c = bg_->compaction;
  Path staging = root_ / kCompacting;
  uint64_t base = c.base;
  BX_ASSIGN_OR_RETURN(auto meta, fs.read_file(generation_dir(root_, base) / "meta.bin", kMaxAutosaveFile));
  BX_TRY(fs.write_file(staging / "meta.bin.tmp", meta, /*flush=*/true));
  BX_TRY(fs.sync_dir(staging / "chunks"));
  BX_TRY(fs.sync_dir(staging));
  std::vector<ChunkKey> keys;
  keys.reserve(c.linked.size());
  for (const auto& entry : c.linked) keys.push_back(entry.first);
  BX_ASSIGN_OR_RETURN(uint64_t id, reserve_number([&](const Path& dir) { return fs.rename(staging, dir); }));
  // The directory is a generation from here on; it is no longer "compacting".
  c.compacting = false;
  drop_compaction();
  bg_->chains.note_full(id, std::move(keys));
  Path gen = generation_dir(root_, id);
  auto published = [&]() -> Result<void> {
    BX_TRY(fs.rename(gen / "meta.bin.tmp", gen / "meta.bin"));
    BX_TRY(fs.sync_dir(gen));
    BX_TRY(fs.sync_dir(root_));
    bg_->chains.remember(id, 1);
    return publish_generation(id);
  }();
  if (!published) {
    discard_generation(id);
    return published;
  }
  // The chunk files now live in the new generation, the base of what
  // follows.
  for (auto& entry : c.wanted) entry.second = ChunkSource{id, {}};
  c.base = id;
  return published;
}

}  // namespace brindlex
