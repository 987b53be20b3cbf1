#include "upkeep.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/text.h"

namespace brindlex {
namespace autosave_internal {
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
// ChainMemory

std::optional<uint32_t> ChainMemory::length(uint64_t id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = lengths_.find(id);
  if (it == lengths_.end()) return std::nullopt;
  return it->second;
}

FsResult<uint32_t> ChainMemory::length_of(const StoreDisk& disk, uint64_t id, uint32_t max) {
  if (auto known = length(id)) return *known;
  uint32_t length = 1;
  std::set<uint64_t> seen{id};
  Path dir = generation_dir(disk.root, id);
  while (length <= max) {
    BX_ASSIGN_OR_RETURN(auto text, read_text(disk.fs, dir / "parent"));
    if (!text) break;
    auto parent = parse_u64_text(*text);
    if (!parent || !seen.insert(*parent).second) break;
    dir = generation_dir(disk.root, *parent);
    BX_ASSIGN_OR_RETURN(bool complete, is_file(disk.fs, dir / "meta.bin"));
    if (!complete) break;
    ++length;
  }
  remember(id, length);
  return length;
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

// ---------------------------------------------------------------------------
// KeepSet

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

std::optional<std::set<uint64_t>> KeepSet::walk(uint64_t id) const {
  FileSystem& fs = disk_.fs;
  std::set<uint64_t> walked;
  uint64_t cur = id;
  for (uint32_t steps = 0; walked.insert(cur).second; ++steps) {
    if (steps >= kPublishKeepSteps) return std::nullopt;
    Path parent_file = generation_dir(disk_.root, cur) / "parent";
    auto bytes = fs.read_file(parent_file, kMaxSmallFile);
    if (!bytes && bytes.error().not_found()) break;
    if (!bytes) return std::nullopt;
    std::string_view text = text_of(*bytes);
    auto parent = is_valid_utf8(text) ? parse_u64_text(text) : std::nullopt;
    if (!parent) return std::nullopt;
    auto complete = is_file(fs, generation_dir(disk_.root, *parent) / "meta.bin");
    if (!complete || !*complete) return std::nullopt;
    cur = *parent;
  }
  return walked;
}

std::optional<bool> KeepSet::published(uint64_t id, bool queue_empty) {
  // The chain of a full generation is itself; the chain of a delta on the
  // last published generation is that one's chain and itself, kept from the
  // last publish without a walk.
  bool known = false;
  if (auto parent = read_text(disk_.fs, generation_dir(disk_.root, id) / "parent")) {
    auto n = *parent ? parse_u64_text(**parent) : std::nullopt;
    if (!*parent) {
      ids_ = {id};
      known = true;
    } else if (n && n == tip_ && !ids_.count(id)) {
      ids_.insert(id);
      known = true;
    }
  }
  if (!known) {
    tip_.reset();
    auto walked = walk(id);
    if (!walked) return std::nullopt;
    ids_ = std::move(*walked);
  }
  tip_ = id;
  // A delta on the last published generation takes nothing off the chain:
  // generations off it were found at an earlier publish (or taken away
  // when discarded), so the root need not be listed again.
  bool others = note_published(id);
  return !(known && ids_.size() > 1 && queue_empty && !others);
}

std::optional<std::vector<std::string>> KeepSet::off_chain(const std::set<uint64_t>& keep,
                                                           bool spare_unpublished) {
  auto listed = disk_.fs.list(disk_.root, false);
  if (!listed) return std::nullopt;
  return off_chain_in(*listed, keep, spare_unpublished);
}

std::vector<std::string> KeepSet::off_chain_in(const std::vector<DirEntry>& listed,
                                               const std::set<uint64_t>& keep, bool spare_unpublished) {
  std::vector<std::pair<uint64_t, std::string>> off;
  for (const auto& e : listed) {
    auto n = generation_id(utf8_lossy(e.name));
    if (!n || keep.count(*n) || (spare_unpublished && is_unpublished(*n))) continue;
    off.emplace_back(*n, e.name);
  }
  // Newest first: a generation that stays behind after a failure or a crash
  // still has its whole chain. After a power cut the root may keep a newer
  // one whose parent's rename reached the disk; such a generation fails to
  // load (it never loads wrong) and goes at the next publish.
  std::sort(off.begin(), off.end(), std::greater<>());
  std::vector<std::string> names;
  names.reserve(off.size());
  for (auto& o : off) names.push_back(std::move(o.second));
  return names;
}

// ---------------------------------------------------------------------------
// Deletions: the own-lock lists

void Deletions::make_room(size_t n) {
  std::lock_guard<std::mutex> guard(lock_);
  dirs_.reserve(dirs_.size() + n);
  unflushed_.reserve(unflushed_.size() + n);
}

namespace {

// Moves the first n of `from` to the end of `to`, or (memory ran out)
// changes neither and says so: room is made before anything is moved.
bool move_first(std::vector<Path>& from, size_t n, std::vector<Path>& to) noexcept {
  auto end = from.begin() + ptrdiff_t(n);
  try {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(end));
  } catch (...) {
    return false;
  }
  from.erase(from.begin(), end);
  return true;
}

bool move_all(std::vector<Path>& from, std::vector<Path>& to) noexcept {
  return move_first(from, from.size(), to);
}

}  // namespace

void Deletions::add(Path dir, bool unflushed) noexcept {
  std::lock_guard<std::mutex> guard(lock_);
  try {
    (unflushed ? unflushed_ : dirs_).push_back(std::move(dir));
  } catch (...) {
    rescan_.owe();
  }
}

bool Deletions::has_unflushed() {
  std::lock_guard<std::mutex> guard(lock_);
  return !unflushed_.empty();
}

uint64_t Deletions::unflushed_mark() {
  std::lock_guard<std::mutex> guard(lock_);
  return unflushed_gone_ + unflushed_.size();
}

void Deletions::flushed(uint64_t mark) {
  std::lock_guard<std::mutex> guard(lock_);
  // unflushed_ only grows at its back and shrinks at its front, so the
  // directories the mark counts are the first ones still there (another
  // flush may have let some go already).
  size_t n = mark > unflushed_gone_ ? std::min<size_t>(mark - unflushed_gone_, unflushed_.size()) : 0;
  if (move_first(unflushed_, n, dirs_)) unflushed_gone_ += n;
}

bool Deletions::has_dirs() {
  std::lock_guard<std::mutex> guard(lock_);
  return !dirs_.empty();
}

std::optional<Path> Deletions::last_dir() {
  std::lock_guard<std::mutex> guard(lock_);
  if (dirs_.empty()) return std::nullopt;
  return dirs_.back();
}

void Deletions::pop_dir() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!dirs_.empty()) dirs_.pop_back();
}

// ---------------------------------------------------------------------------
// Deletions: taking generations away

// "deleting-" and the name, made unique while an earlier one of the same
// name still waits.
Path Deletions::deleting_name(const std::string& name) {
  Path to = disk_.root / (std::string(kDeletingPrefix) + name);
  for (int n = 1;; ++n) {
    auto st = disk_.fs.stat(to);
    if (!st || st->kind == FileKind::Missing) return to;
    to = disk_.root / fmt::format("{}{}.{}", kDeletingPrefix, name, n);
  }
}

// No flush is needed: nothing ever loads the directory under either name.
// A directory left where it was is found again by a look at the root.
void Deletions::retire(const Path& dir) {
  Path to = deleting_name(dir.filename().string());
  make_room(1);
  if (disk_.fs.rename(dir, to)) {
    add(std::move(to), /*unflushed=*/false);
  } else if (!disk_.fs.remove_tree(dir)) {
    rescan_.owe();
  }
}

void Deletions::found(std::vector<Path> dirs) {
  std::lock_guard<std::mutex> guard(lock_);
  auto listed = [](const std::vector<Path>& list, const Path& p) {
    return std::find(list.begin(), list.end(), p) != list.end();
  };
  std::erase_if(
      dirs, [&](const Path& p) { return listed(dirs_, p) || listed(unflushed_, p) || listed(stuck_, p); });
  if (!move_all(dirs, unflushed_)) rescan_.owe();
}

size_t Deletions::hide(const std::vector<std::string>& names, UpkeepClock::time_point end, size_t cap,
                       const std::atomic<bool>* stop) {
  FileSystem& fs = disk_.fs;
  SliceBudget budget(std::min<size_t>(cap, kHidingFloor), cap, end, stop);
  // Room is made first: once renamed, a generation must reach a list, even
  // when memory runs out (and if it cannot, the look owed finds it).
  make_room(names.size());
  // Until the root is flushed a renamed generation may come back whole after
  // a power cut, so it waits among the unflushed until a flush succeeds
  // (here, or later in upkeep with its back-off).
  bool renamed = false;
  size_t done = 0;
  for (; done < names.size() && budget.more(); ++done) {
    const std::string& name = names[done];
    Path from = disk_.root / name;
    auto st = fs.stat(from);
    if (!st) {  // the rest is found again by a look at the root
      rescan_.owe();
      done = names.size();
      break;
    }
    // Whatever becomes of it, its number may be free again soon.
    if (auto id = generation_id(name)) chains_.forget(*id);
    if (st->kind == FileKind::Missing) continue;
    budget.spend();
    Path to = deleting_name(name);
    if (fs.rename(from, to)) {
      add(std::move(to), /*unflushed=*/true);
      renamed = true;
      continue;
    }
    // Renaming failed: make the generation incomplete durably, then delete.
    if (!make_incomplete(fs, from)) {
      rescan_.owe();
      done = names.size();
      break;
    }
    if (!fs.remove_tree(from)) rescan_.owe();
  }
  if (renamed) {
    uint64_t mark = unflushed_mark();
    if (fs.sync_dir(disk_.root)) flushed(mark);
  }
  return done;
}

// A generation that never became current goes at once, leaving no folder
// behind, once it is durably incomplete: meta.bin never written (the last
// thing a preparation does), or removed and g{id} flushed. Else (a disk
// error on the way) it is taken away like an old generation, renamed first.
// Saves that keep failing (a full disk) thus leave nothing to pile up.
void Deletions::abandon(uint64_t id) {
  FileSystem& fs = disk_.fs;
  chains_.forget(id);
  Path gen = generation_dir(disk_.root, id);
  auto meta = fs.stat(gen / "meta.bin");
  bool incomplete =
      meta && (meta->kind == FileKind::Missing || (meta->kind == FileKind::File && make_incomplete(fs, gen)));
  if (incomplete) {
    // What is left of it is found again by a look at the root.
    if (!fs.remove_tree(gen)) rescan_.owe();
    return;
  }
  (void)hide({fmt::format("g{}", id)}, UpkeepClock::time_point::max(), SIZE_MAX, nullptr);
}

void Deletions::remove_legacy() {
  FileSystem& fs = disk_.fs;
  Path legacy_meta = disk_.root / "meta.bin";
  auto meta_st = fs.stat(legacy_meta);
  bool had_meta = !meta_st || meta_st->kind != FileKind::Missing;
  if (had_meta) (void)fs.remove(legacy_meta);
  auto chunks_dir = is_dir(fs, disk_.root / "chunks");
  if (chunks_dir && *chunks_dir) {
    if (!had_meta || fs.sync_dir(disk_.root)) (void)fs.remove_tree(disk_.root / "chunks");
  }
}

bool Deletions::slice(UpkeepClock::time_point end, const std::atomic<bool>* stop) {
  FileSystem& fs = disk_.fs;
  flush_wait_.tick();
  remove_wait_.tick();
  if (!to_hide_.empty()) {
    size_t done = hide(to_hide_, end, options_.upkeep_removals, stop);
    to_hide_.erase(to_hide_.begin(), to_hide_.begin() + ptrdiff_t(done));
    return true;
  }
  if (has_unflushed() && flush_wait_.due()) {
    uint64_t mark = unflushed_mark();
    if (fs.sync_dir(disk_.root)) {
      flushed(mark);
      flush_wait_.succeeded();
    } else {
      flush_wait_.failed();
    }
  }
  // Directories whose removal failed are next in line again.
  if (!stuck_.empty() && remove_wait_.due()) {
    std::lock_guard<std::mutex> guard(lock_);
    if (move_all(stuck_, dirs_)) listed_ = false;
  }
  if (!has_dirs()) return false;
  // At least about what one save makes (a delta generation is a few
  // entries), so that deleting keeps up with saves that never pause; more
  // on builds with very many chunks.
  size_t floor = kDeletionFloor;
  if (listed_) floor = std::max<size_t>(floor, files_.size() / 512);
  SliceBudget budget(floor, options_.upkeep_removals, end, stop);
  while (budget.more()) {
    std::optional<Path> last = last_dir();
    if (!last) break;
    const Path& dir = *last;
    if (!listed_) {
      files_.clear();
      if (auto listed = fs.list(dir / "chunks", false)) {
        for (const auto& e : *listed) files_.push_back(dir / "chunks" / e.name);
      }
      listed_ = true;
      budget.spend();
      continue;
    }
    if (!files_.empty()) {
      (void)fs.remove(files_.back());
      files_.pop_back();
      budget.spend();
      continue;
    }
    // What is left is a few small files and empty directories. A directory
    // that cannot be removed waits for its back-off and is tried again.
    if (fs.remove_tree(dir)) {
      if (stuck_.empty()) remove_wait_.succeeded();
    } else {
      stuck_.push_back(dir);
      remove_wait_.failed();
    }
    pop_dir();
    listed_ = false;
    budget.spend(4);
  }
  return has_dirs();
}

bool Deletions::more() {
  return has_dirs() || !to_hide_.empty() || (has_unflushed() && flush_wait_.due_next()) ||
         (!stuck_.empty() && remove_wait_.due_next());
}

bool Deletions::waiting() { return has_unflushed() || !stuck_.empty(); }

// ---------------------------------------------------------------------------
// Compaction

void Compaction::drop() {
  if (compacting_) deletions_.retire(disk_.root / kCompacting);
  compacting_ = false;
  linked_.clear();
  todo_.clear();
  cursor_.reset();
}

// A compaction that failed is tried again only once the chain has grown by
// a number of generations that doubles with each failure in a row: a disk
// that refuses the same work every time is not asked again at every slice,
// and a full disk keeps the room that deleting frees for the saves.
void Compaction::failed(uint64_t current) {
  drop();
  uint32_t limit = std::max<uint32_t>(1, (options_.max_chain - options_.compact_from) / 4);
  backoff_ = std::min(limit, backoff_ == 0 ? 1 : backoff_ * 2);
  auto length = chains_.length_of(disk_, current, options_.max_chain);
  retry_from_ = (length ? *length : options_.compact_from) + backoff_;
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

Path Compaction::source_path(ChunkKey key, const ChunkSource& source) const {
  return generation_dir(disk_.root, source.gen) / "chunks" /
         (source.name.empty() ? chunk_file_name(key) : source.name);
}

// `current` must descend from base_ through deltas (any other chain fails).
// Applying the same generations again gives the same picture, so a walk cut
// short (by an error or by memory running out) is simply done again.
Result<void> Compaction::follow_chain_to(uint64_t current) {
  FileSystem& fs = disk_.fs;
  std::vector<uint64_t> newer;
  for (uint64_t g = current; g != base_;) {
    if (newer.size() > options_.max_chain) return CoreError::msg("autosave chain moved away");
    newer.push_back(g);
    BX_ASSIGN_OR_RETURN(auto text, read_text(fs, generation_dir(disk_.root, g) / "parent"));
    auto parent = text ? parse_u64_text(*text) : std::nullopt;
    if (!parent) return CoreError::msg("autosave chain moved away");
    g = *parent;
  }
  // Oldest first, and in each generation its removals before its chunk
  // files, as the loader's merge resolves them (within one generation the
  // first name listed for a key wins there too).
  for (auto it = newer.rbegin(); it != newer.rend(); ++it) {
    Path dir = generation_dir(disk_.root, *it);
    BX_ASSIGN_OR_RETURN(auto removed, read_removed_keys(fs, dir));
    for (const ChunkKey& key : removed) {
      wanted_.erase(key);
      if (compacting_) todo_.insert(key);
    }
    BX_ASSIGN_OR_RETURN(auto keys, list_chunk_keys(fs, dir / "chunks"));
    std::set<ChunkKey> seen;
    for (const auto& [key, path] : keys) {
      if (!seen.insert(key).second) continue;
      wanted_[key] = chunk_source(*it, key, path);
      if (compacting_) todo_.insert(key);
    }
  }
  base_ = current;
  return {};
}

// From the last full generation published and the deltas since, or else
// from the whole chain, listed as the loader merges it.
bool Compaction::start_tracking(uint64_t current) {
  drop();
  tracking_ = false;
  wanted_.clear();
  if (chains_.build_chunks() > kCompactMaxChunks) return false;
  std::optional<uint64_t> full_id;
  chains_.with_full([&](uint64_t id, const std::vector<ChunkKey>& keys) {
    full_id = id;
    for (const ChunkKey& key : keys) wanted_.emplace(key, ChunkSource{id, {}});
  });
  base_ = full_id.value_or(0);
  if (!full_id || !follow_chain_to(current)) {
    wanted_.clear();
    auto files = merge_chain(disk_.fs, generation_dir(disk_.root, current));
    if (!files || files->size() > kCompactMaxChunks) return false;
    for (const auto& [key, path] : *files) {
      auto holder = generation_id(path.parent_path().parent_path().filename().string());
      if (!holder) {
        wanted_.clear();
        return false;
      }
      wanted_.emplace_hint(wanted_.end(), key, chunk_source(*holder, key, path));
    }
    base_ = current;
  }
  tracking_ = true;
  return true;
}

bool Compaction::slice(Autosave& store, UpkeepClock::time_point end, const std::atomic<bool>* stop) {
  FileSystem& fs = disk_.fs;
  if (options_.compact_from >= options_.max_chain) return false;
  auto current = read_current(fs, disk_.root);
  if (!current || !*current) {
    drop();
    tracking_ = false;
    return false;
  }
  uint64_t cur = **current;
  // The picture follows each published delta (one generation per save);
  // anything else (a full generation, a chain that moved) starts it anew.
  if (!tracking_ || (cur != base_ && !follow_chain_to(cur))) {
    if (tracking_failed_ == cur) return false;
    if (!start_tracking(cur)) {
      tracking_failed_ = cur;
      return false;
    }
  }
  Path staging = disk_.root / kCompacting;

  if (!compacting_) {
    auto length = chains_.length_of(disk_, cur, options_.max_chain);
    if (!length || *length < std::max(options_.compact_from, retry_from_)) return false;
    auto st = fs.stat(staging);
    if (st && st->kind != FileKind::Missing) deletions_.retire(staging);
    if (!st || !fs.create_dir(staging) || !fs.create_dir(staging / "chunks")) {
      if (st) deletions_.retire(staging);
      failed(cur);
      return false;
    }
    // Every key is to be done; the state says "compacting" only once the
    // whole list is there.
    std::set<ChunkKey> todo;
    for (const auto& entry : wanted_) todo.insert(todo.end(), entry.first);
    linked_.clear();
    todo_ = std::move(todo);
    cursor_.reset();
    compacting_ = true;
    return true;
  }

  // Enough links per slice that the build is done within compact_from more
  // saves (one slice per save, however slow the disk), so a chain started
  // at compact_from is cut well before twice that, and before max_chain.
  size_t room =
      std::max<size_t>(1, std::min(options_.compact_from, options_.max_chain - options_.compact_from) / 2);
  SliceBudget budget(wanted_.size() / room + 1, options_.upkeep_links, end, stop);
  // One pass over the list from a cursor, so that chunks changed by every
  // save cost each slice nothing: one changed behind the cursor waits for
  // the end of the pass, and what is left then (the chunks changed since
  // the pass went by them) is done at once, so no stream of saves keeps the
  // build from being finished.
  auto it = cursor_ ? todo_.lower_bound(*cursor_) : todo_.begin();
  bool wrapped = false;
  while (!todo_.empty()) {
    if (it == todo_.end()) {
      if (wrapped) break;
      wrapped = true;
      it = todo_.begin();
      budget.at_least(std::min<size_t>(todo_.size() * 2, size_t(options_.upkeep_links) * 2));
    }
    if (!budget.more()) break;
    const ChunkKey key = *it;
    auto want = wanted_.find(key);
    auto have = linked_.find(key);
    // The key leaves the list only once its file is as wanted: memory that
    // runs out half way leaves it to be done again.
    if (have != linked_.end()) {
      if (want != wanted_.end() && want->second.gen == have->second) {
        it = todo_.erase(it);
        continue;
      }
      budget.spend();
      auto removed = fs.remove(staging / "chunks" / chunk_file_name(key));
      if (!removed && !removed.error().not_found()) {
        failed(cur);
        return false;
      }
      linked_.erase(have);
    }
    if (want != wanted_.end()) {
      budget.spend();
      Path source = source_path(key, want->second);
      Path target = staging / "chunks" / chunk_file_name(key);
      // Marked as perhaps there before the link: after a failure on the way
      // the file is replaced, whatever became of it.
      auto mark = linked_.insert_or_assign(key, kLinkUnknown).first;
      if (!link_chunks(fs, {{source, target}})) {
        failed(cur);
        return false;
      }
      mark->second = want->second.gen;
    }
    it = todo_.erase(it);
  }
  cursor_.reset();
  if (it != todo_.end()) cursor_ = *it;
  if (!todo_.empty()) return true;
  if (!finish(store)) {
    failed(cur);
    return false;
  }
  backoff_ = 0;
  retry_from_ = 0;
  return false;
}

// The finished "compacting" holds exactly the build of the current
// generation (base_), so from any point a crash leaves, loading gives that
// build.
Result<void> Compaction::finish(Autosave& store) {
  FileSystem& fs = disk_.fs;
  Path staging = disk_.root / kCompacting;
  uint64_t base = base_;
  BX_ASSIGN_OR_RETURN(auto meta,
                      fs.read_file(generation_dir(disk_.root, base) / "meta.bin", kMaxAutosaveFile));
  BX_TRY(fs.write_file(staging / "meta.bin.tmp", meta, /*flush=*/true));
  BX_TRY(fs.sync_dir(staging / "chunks"));
  BX_TRY(fs.sync_dir(staging));
  std::vector<ChunkKey> keys;
  keys.reserve(linked_.size());
  for (const auto& entry : linked_) keys.push_back(entry.first);
  BX_ASSIGN_OR_RETURN(
      uint64_t id, reserve_number(fs, disk_.root, [&](const Path& dir) { return fs.rename(staging, dir); }));
  // The directory is a generation from here on; it is no longer "compacting".
  compacting_ = false;
  drop();
  chains_.note_full(id, std::move(keys));
  Path gen = generation_dir(disk_.root, id);
  auto published = [&]() -> Result<void> {
    BX_TRY(fs.rename(gen / "meta.bin.tmp", gen / "meta.bin"));
    BX_TRY(fs.sync_dir(gen));
    BX_TRY(fs.sync_dir(disk_.root));
    chains_.remember(id, 1);
    return store.publish_generation(id);
  }();
  if (!published) {
    store.discard_generation(id);
    return published;
  }
  // The chunk files now live in the new generation, the base of what
  // follows.
  for (auto& entry : wanted_) entry.second = ChunkSource{id, {}};
  base_ = id;
  return published;
}

}  // namespace autosave_internal

// ---------------------------------------------------------------------------
// The store's side of upkeep

void Autosave::hide_off_chain(uint64_t id) {
  auto& keep = bg_->keep;
  auto& deletions = bg_->deletions;
  // Deleting is right only when the walk of the new chain reached its true
  // end; otherwise everything stays in place, and a look at the root in a
  // later upkeep slice tries again.
  auto list = keep.published(id, deletions.queue_empty());
  if (!list) {
    bg_->rescan.owe();
    return;
  }
  if (!*list) return;
  auto names = keep.off_chain(keep.chain(), /*spare_unpublished=*/false);
  if (!names) {
    bg_->rescan.owe();
    return;
  }
  keep.forget_unpublished();
  // They are taken away by upkeep, a few at a time, in this order; until
  // then each is a complete older build with its whole chain.
  deletions.queue(std::move(*names));
  deletions.remove_legacy();
}

// What the failures since the last look may have left behind, found from
// the root as it is: the current chain decides which generations stay (none
// is taken away while no chain can be walked from "current", since the
// loader may fall back to any of them), those prepared and not yet
// published stay too, and every other one is queued to be taken away, the
// unfinished ones as well. Nothing changes until the listing and the walk
// both succeeded.
bool Autosave::look_again() {
  using namespace autosave_internal;
  auto listed = fs_->list(root_, false);
  if (!listed) return false;
  auto current = read_current(*fs_, root_);
  if (!current) return false;
  std::optional<std::vector<std::string>> off;
  if (*current) {
    auto chain = bg_->keep.walk(**current);
    if (!chain) return false;
    off = bg_->keep.off_chain_in(*listed, *chain, /*spare_unpublished=*/true);
  }
  take_leftovers(*listed);
  if (off) bg_->deletions.queue(std::move(*off));
  return true;
}

void Autosave::take_leftovers(const std::vector<DirEntry>& listed) {
  using namespace autosave_internal;
  std::vector<Path> deleting;
  bool stray_build = false;
  for (const auto& e : listed) {
    if (e.name.starts_with(kDeletingPrefix) && e.kind == FileKind::Directory) {
      deleting.push_back(root_ / e.name);
    } else if (e.name == kCompacting && !bg_->compaction.building()) {
      stray_build = true;
    }
  }
  bg_->deletions.found(std::move(deleting));
  if (stray_build) bg_->deletions.retire(root_ / kCompacting);
}

UpkeepLeft Autosave::upkeep(std::optional<std::chrono::microseconds> slice, const std::atomic<bool>* stop) {
  auto& rescan = bg_->rescan;
  try {
    auto end = autosave_internal::UpkeepClock::now() + slice.value_or(options_.upkeep_slice);
    rescan.tick();
    bool more = false;
    if (rescan.due()) {
      rescan.begin();
      if (!look_again()) rescan.owe();
      more = true;
    }
    more = bg_->deletions.slice(end, stop) || more;
    more = bg_->compaction.slice(*this, end, stop) || more;
    if (more || bg_->deletions.more() || rescan.due_next()) return UpkeepLeft::Now;
    return rescan.owed() || bg_->deletions.waiting() ? UpkeepLeft::Later : UpkeepLeft::No;
  } catch (...) {
    // Memory ran out on the way. Each object's state is whole (what it
    // holds changes only once what could throw is behind), but a directory
    // may have been made or renamed that no list holds yet: the look at
    // the root finds it, after its back-off.
    rescan.owe();
    return UpkeepLeft::Later;
  }
}

}  // namespace brindlex
