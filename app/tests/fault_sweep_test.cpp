// The saving road, swept. One scenario runs again and again on one of these
// worlds (the saved data a start finds):
//  - Chain: a saved build whose current generation ends a long chain of
//    deltas;
//  - Damaged: the same chain, but the generation "current" names cannot be
//    read (its "parent" holds no number), two chunk files of the chain hold
//    bytes that do not decode, and a single-file autosave of an older
//    version lies beside the folder;
//  - TwoDamaged: a short chain with the current generation's and its
//    parent's "meta.bin" damaged;
//  - Loop: a short chain with the current generation's parent naming it as
//    its own parent;
//  - NoMetaDelta, NoMetaFull: the current generation, a delta or a full
//    one, without its "meta.bin";
//  - Unloadable: a short chain with every "meta.bin" damaged;
//  - Legacy: only the single-file autosave of an older version;
//  - LegacyOpened: the same, with the file opened before the first edit,
//    so that the restored single-file save goes aside at the open's
//    publish, the first in the folder.
// The scenario: (where the load sets generations aside: TwoDamaged, Loop,
// NoMetaDelta) a start that ends after its load, before it serves; start-up
// and load; edits; (on the chain) a compaction that publishes a full
// generation and the deletion of the old generations; a replacement by a
// new build and by an opened file; more edits; a restart on the same disk,
// faults and all, and an edit after it. Each run fails one thing: the N-th
// file-system call once (a transient error, EIO or ENOSPC) or from N on (a
// dead disk); a disk that from call N on holds no byte more than it held
// then (what the process deletes is free again), or one full outright from
// call N until some calls later (something else frees room), each refusing
// what needs room while deleting and renaming go on; call N doing its work
// and then reporting an error (a rename or link made, half a write
// written); call N and every later call on its path failing (a bad block);
// or the N-th allocation of the road, once or from N on. N goes over every
// call (every allocation) the scenario makes without faults. Then the build
// starts again on a healthy disk, and the invariant must have held
// throughout:
//  - every change answered durable (an edit's 200, a replacement's 200, and
//    the saved build the scenario starts from, where it can be read at all),
//    unless a later replacement answered 200, is found in the build loaded or
//    in a set-aside copy that loads as a save of its own ("autosave.corrupt…"
//    folders, the single-file "autosave.nbt.kept…" and
//    "autosave.nbt.corrupt…"): on the disk a power cut would leave at every
//    answer and after every stretch of the saver's work, in the build the
//    restart on the faulty disk loads (or, when it started empty, on that
//    disk), and after the healthy restart;
//  - an answer that said durable was true: a power cut right then keeps
//    the change;
//  - no answer said "not durable" or "failed" for a change that went
//    through: an edit or a replacement not answered 200 that a power cut
//    right then keeps, a replacement answered as failed (409, 500) whose
//    build stays open or is what the restart loads;
//  - what cannot be read is never lost: the chunk files and "meta.bin" of
//    the generations that could not be read, the damaged chunks' bytes and
//    the older single-file save stay, byte for byte, in some file of the
//    data folder on the disk a power cut would leave, throughout; the first
//    start that brings back a damaged build says so, also after a start
//    that ended before it showed what it found; every generation set aside
//    is named by a start that read the folder, and a folder set aside whole
//    by the start that did it; nothing is set aside twice (one generation
//    under two names, the unreadable files in two folders); and where the
//    saved build cannot be read, no save begins in the folder that still
//    holds it;
//  - the older single-file save lies beside a folder that holds a save
//    only while the App still owes its move (its deletion, for the build
//    read from it) at the next save; and the last save is never only in its
//    set-aside copy unless a start said it started without it;
//  - once upkeep has nothing left to do after the restart, no leftover is
//    in the folder: no "deleting-…", no "compacting", no generation without
//    "meta.bin", and no complete generation off the current chain; nor,
//    unless the disk is dead or broken, once the saver sleeps before the
//    restart;
//  - once the disk is healthy again before the end, saving resumes: by the
//    time the saver sleeps everything is saved, and the autosave-failure
//    notice is gone;
//  - on the disk of a size, where nothing from outside frees room, saving
//    resumes on the room upkeep frees: wherever the saver is left to finish
//    its work, once the room left, with what upkeep still has to take
//    away, would hold a whole generation of the open build and a margin,
//    the saver (given wakes enough for that upkeep and its back-off) saves
//    everything.
//
// The runs are deterministic, so call N is the same call in every run: no
// saver thread runs (the test takes the thread's steps itself, by the
// thread's own rules, on a clock of its own that moves only while the
// thread would sleep), upkeep slices are bounded by counts, not by time,
// and the start-up's retries do not pause. The answers are the front end's:
// the save gate's wait for an edit (Durable 200, Failing or timed out 503),
// the replacement road's reply, or, for a replacement handed over to the
// saver, the answer after the same wait as an edit's. A 200 that warns of a
// failed save counts as a misreport too. Allocations are failed only
// on the road (start-up, the saver's steps, upkeep, the replacement), not in
// the test's bookkeeping nor inside the in-memory disk. Without a sanitizer
// the runs are made in child processes, so that a fault that ends the
// process is counted and the sweep goes on.
//
// Each sweep also counts the roads its runs reached (a folder set aside
// whole, a generation set aside, a kept chunk copy, a damage notice shown,
// the older single-file save restored, kept or replaced, a save refused on
// the disk of a size and saving resumed in the same process), and the tests
// check that the sweep reaches the roads its world and its fault are there
// for.
//
// What it costs: a sweep makes one run per N (about 460 to 840 calls, 3000
// to 5700 allocations, by world). Memory running out is swept on Chain,
// Damaged and Legacy only, whose road is the whole scenario: the other
// worlds vary one road of it (the load's, the single-file save's), not the
// allocations on it. Under a sanitizer a sweep samples about kSampledRuns
// N on those three worlds and kSampledVariantRuns on the others, but for
// the sweeps a world names as meeting its road at a few calls only (the
// rename that sets the folder aside, the move of the single-file save),
// which it makes at every N.
//
// Environment, for a failure to be looked at: BRINDLEX_SWEEP_N=n runs only
// N = n, in this process, and prints its story; BRINDLEX_SWEEP_STRIDE=k
// tries every k-th N, in every sweep.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "app.h"
#include "app_fixture.h"
#include "autosave.h"
#include "formats/formats.h"
#include "lifecycle.h"
#include "platform/text.h"
#include "sim_fs.h"
#include "sweep_runner.h"
#include "uncounted_fs.h"

namespace brindlex {
namespace {

using testing::AllocCounting;
using testing::AllocFault;
using testing::SimFs;
using testing::Uncounted;

constexpr std::string_view kBaseName = "sweep-base";
constexpr std::string_view kNewName = "sweep-new";
constexpr std::string_view kOpenName = "sweep-open";
constexpr std::string_view kLegacyName = "sweep-legacy";
constexpr std::string_view kStone = "minecraft:stone";
// What the damaged world's bad chunk files hold instead of a chunk.
std::string bad_chunk(std::string_view name) { return fmt::format("these bytes are no chunk of {}", name); }
// A start that could not read the last save says so and starts empty.
constexpr std::string_view kStartedEmpty = "This build started empty.";
constexpr std::string_view kNoticesUnread = "The notices of an earlier start could not be read";

// The saver's wakes a request may wait for before the front end answers
// (a failing save answers at its second failure, which the first back-off
// of 25 ms brings within 14 wakes; the real wait is minutes, with retries
// 25 ms to 2 s apart), between two requests, and while the saver is left to
// finish its work.
constexpr int kAnswerWakes = 32;
constexpr int kWakesBetween = 1;
constexpr int kWakesIdle = 64;
constexpr int kCheckWakes = 4096;
// What a save may need beside a whole generation of the build and its
// pointer: the pointer's temporary, "parent" and "removed.txt" of a delta.
constexpr uint64_t kSaveMargin = 256;
// The test thread is the saver here: a wait on the gate only looks.
constexpr std::chrono::milliseconds kNoWait{0};

// Under a sanitizer the runs are slower: about this many per sweep, and
// fewer on the worlds that vary one road of the scenario (the load's), whose
// roads are reached in most runs.
constexpr uint64_t kSampledRuns = 150;
constexpr uint64_t kSampledVariantRuns = 50;

using test::env_number;
using test::Fault;

std::string show(Pos p) { return fmt::format("{},{},{}", p.x, p.y, p.z); }

const char* name_of(Durability d) {
  switch (d) {
    case Durability::Durable:
      return "durable";
    case Durability::Replaced:
      return "replaced";
    case Durability::TimedOut:
      return "timed out";
    case Durability::Failing:
      return "failing";
  }
  return "?";
}

// What the scenario asked for and what the front end answered.
struct Change {
  std::string what;     // "edit 3", "new build", "the saved build"
  std::string lineage;  // the name of the build it belongs to
  // The cells it decides: a block id, or "" for a cell that must be empty.
  std::vector<std::pair<Pos, std::string>> cells;
  // 200 durable; 503 not durable yet; 409 or 500 failed; 0 no answer (the
  // request's thread met memory running out and the connection closed)
  int status = 0;
  bool replacement = false;
};

// An answer that says the change did not happen. 503 says only that it is
// not durable yet, and no answer says nothing: either outcome may follow.
bool said_failed(int status) { return status != 200 && status != 503 && status != 0; }

// Whether `v` holds the change: the same build (by name), every cell as
// the change left it.
bool holds(const Volume& v, const Change& c) {
  if (v.metadata.name != c.lineage) return false;
  for (const auto& [p, id] : c.cells) {
    auto b = v.get(p);
    if (id.empty() ? b.has_value() : (!b || b->state.palette_string() != id)) return false;
  }
  return true;
}

std::string describe(const Volume& v) {
  return fmt::format("\"{}\" with {} blocks", v.metadata.name, v.store.count());
}

struct Failure {
  std::string kind;    // the class
  std::string detail;  // what was lost or misreported
};

enum class WorldKind {
  Chain,
  Damaged,
  TwoDamaged,
  Loop,
  NoMetaDelta,
  NoMetaFull,
  Unloadable,
  Legacy,
  LegacyOpened
};

const char* name_of(WorldKind k) {
  static constexpr const char* kNames[] = {"Chain",      "Damaged",     "TwoDamaged",
                                           "Loop",       "NoMetaDelta", "NoMetaFull",
                                           "Unloadable", "Legacy",      "LegacyOpened"};
  return kNames[size_t(k)];
}

// What a damaged world's "meta.bin" holds instead of a generation's meta.
std::string bad_meta(uint64_t id) { return fmt::format("these bytes are no meta of generation {}", id); }

// Every file under `dir` on `disk` (looked at through its counted calls:
// on a copy, or where counting does not matter), by path.
std::vector<std::pair<Path, std::string>> files_under(SimFs& disk, const Path& dir) {
  std::vector<std::pair<Path, std::string>> out;
  std::function<void(const Path&)> walk = [&](const Path& d) {
    auto listed = disk.list(d, false);
    if (!listed) return;
    for (const DirEntry& e : *listed) {
      if (e.kind == FileKind::Directory) {
        walk(d / e.name);
      } else if (auto bytes = disk.get(d / e.name)) {
        out.emplace_back(d / e.name, std::move(*bytes));
      }
    }
  };
  walk(dir);
  return out;
}

// A build's cells as a change decides them.
std::vector<std::pair<Pos, std::string>> cells_of(const Volume& v) {
  std::vector<std::pair<Pos, std::string>> out;
  v.store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound*) {
    out.emplace_back(p, v.store.palette()[id].palette_string());
  });
  return out;
}

// The world every run starts from: the data folder (real, for the folder
// lock) and the disk holding what an earlier process saved.
//  - Chain and Damaged: a saved build whose current generation ends a chain
//    of 12 (a full generation and 11 deltas, one of which empties a chunk).
//  - Damaged, also: the current generation's "parent" holds no number, so
//    the start falls back to its parent and must keep its files; the full
//    generation's file of chunk 3,0,0 (no later one changes it) and the
//    parent's file of chunk 1,0,1 hold bytes that do not decode; a
//    single-file save of an older version lies beside the folder, to go
//    aside unread.
//  - TwoDamaged, Loop and NoMetaDelta: a chain of 4 (a full generation and
//    3 deltas), the rest of the scenario being the long chain's.
//  - TwoDamaged: the "meta.bin" of the current generation and of its
//    parent damaged: the start restores generation 2 and sets both aside.
//  - Loop: the parent of the current generation names it as its own
//    parent: both go aside, generation 2 is restored.
//  - NoMetaDelta: the current generation (a delta) without its "meta.bin":
//    the pointer counts as missing, the parent is restored, and the current
//    generation goes aside, never removed as unfinished.
//  - NoMetaFull: a single full generation, named by "current", without its
//    "meta.bin": nothing loads, and the folder goes aside whole.
//  - Unloadable: a chain of 3 with every "meta.bin" damaged: nothing loads,
//    and the folder goes aside whole.
//  - Legacy: only the single-file save, which the start reads.
//  - LegacyOpened: the same, and the scenario opens the file before any
//    edit, so the open's publish is the first in the folder: the restored
//    single-file save, replaced unsaved, goes aside then.
// In each world with damaged generations, their chunk files and "meta.bin"
// are precious: one of them may hold an acknowledged edit.
struct World {
  WorldKind kind;
  test::TempDir tmp;
  Path data = tmp.path();
  Path root = data / "autosave";
  SimFs disk;
  Change base;                  // the saved build, as it must come back
  std::vector<uint8_t> opened;  // the file the replacement opens
  std::vector<std::pair<Pos, std::string>> opened_cells;
  AutosaveOptions options;  // the App's: compaction from 14, slices by counts
  // Bytes that no fault may lose: each must stay the whole content of some
  // file of the data folder.
  std::vector<std::pair<std::string, std::string>> precious;  // what, bytes
  // Whether the saved build loads at all (else nothing of it is owed, only
  // its files are precious), and the words of the damage a load may tell.
  bool base_loads = true;
  std::vector<std::string> damage_words;

  explicit World(WorldKind k = WorldKind::Chain) : kind(k) {
    base.what = "the saved build";
    base.status = 200;
    if (legacy_only()) {
      Volume v(Pos{48, 16, 16});
      v.metadata.name = kLegacyName;
      for (int i = 0; i < 6; ++i) v.set_block(Pos{i * 8, 1, 3}, PlacedBlock{BlockState("minecraft:dirt"), {}});
      auto bytes = write_as(v, SchematicFormat::Create);
      EXPECT_TRUE(bytes.ok());
      disk.put(data / "autosave.nbt", std::string(bytes->begin(), bytes->end()));
      auto back = read_bytes(*bytes, "autosave.nbt");
      EXPECT_TRUE(back.ok());
      base.lineage = back->metadata.name;
      base.cells = cells_of(*back);
    } else {
      make_chain(deltas());
    }
    // The current generation and its parent.
    uint64_t top = uint64_t(deltas()) + 1, below = top - 1;
    switch (kind) {
      case WorldKind::Damaged:
        damage();
        break;
      case WorldKind::TwoDamaged:
        damage_meta(top);
        damage_meta(below);
        break;
      case WorldKind::Loop:
        keep_generation(top);
        keep_generation(below);
        disk.put(generation_dir(root, below) / "parent", fmt::format("{}\n", top));
        break;
      case WorldKind::NoMetaDelta:
      case WorldKind::NoMetaFull:
        EXPECT_TRUE(disk.remove(generation_dir(root, top) / "meta.bin"));
        keep_generation(top);
        base_loads = kind == WorldKind::NoMetaDelta;
        break;
      case WorldKind::Unloadable:
        for (uint64_t id = 1; id <= top; ++id) damage_meta(id);
        base_loads = false;
        break;
      default:
        break;
    }
    if (kind != WorldKind::Damaged && !legacy_only()) {
      damage_words = {fmt::format("generation {}", top), fmt::format("generation {}", below),
                      "pointer was missing"};
    }
    if (kind != WorldKind::Chain && kind != WorldKind::Damaged && base_loads && !legacy_only()) restored();

    Volume file(Pos{32, 16, 16});
    file.metadata.name = kOpenName;
    for (int i = 0; i < 5; ++i) {
      Pos p{i * 7, 3, 5};
      file.set_block(p, PlacedBlock{BlockState("minecraft:sand"), {}});
      opened_cells.emplace_back(p, "minecraft:sand");
    }
    auto bytes = write_as(file, SchematicFormat::Create);
    EXPECT_TRUE(bytes.ok());
    opened = std::move(*bytes);

    options.compact_from = 14;
    options.max_chain = 64;
    options.upkeep_slice = std::chrono::hours(1);
    options.upkeep_links = 2;
    options.upkeep_removals = 6;
  }

  // The disk holds only the single-file save.
  bool legacy_only() const { return kind == WorldKind::Legacy || kind == WorldKind::LegacyOpened; }
  // The deltas of the saved chain: a long one where compaction and the
  // deletion of the old chain are swept, a short one where only the load
  // is of the world's own (the rest of the scenario is the chain's).
  int deltas() const {
    switch (kind) {
      case WorldKind::Chain:
      case WorldKind::Damaged:
        return 11;
      case WorldKind::NoMetaFull:
        return 0;
      case WorldKind::Unloadable:
        return 2;
      default:
        return 3;
    }
  }
  // The start brings back a build it could read only in part, and must say so.
  bool tells_damage() const {
    return kind == WorldKind::Damaged || kind == WorldKind::TwoDamaged || kind == WorldKind::Loop ||
           kind == WorldKind::NoMetaDelta;
  }
  // The scenario's first start ends after its load, before it serves: the
  // worlds whose load sets generations aside, each with a notice.
  bool ends_after_load() const {
    return kind == WorldKind::TwoDamaged || kind == WorldKind::Loop || kind == WorldKind::NoMetaDelta;
  }

  // Every chunk file and "meta.bin" of generation id, as they are now, is
  // precious.
  void keep_generation(uint64_t id) {
    Path dir = generation_dir(root, id);
    for (auto& [path, bytes] : files_under(disk, dir)) {
      std::string rel = path.lexically_relative(dir).generic_string();
      if (rel == "meta.bin" || rel.starts_with("chunks/")) {
        precious.emplace_back(fmt::format("g{}/{}", id, rel), std::move(bytes));
      }
    }
  }

  // Whether a file under dir on disk holds precious bytes.
  bool holds_precious(SimFs& on, const Path& dir) const {
    for (const auto& [path, bytes] : files_under(on, dir))
      for (const auto& [what, kept] : precious)
        if (bytes == kept) return true;
    return false;
  }

  void damage_meta(uint64_t id) {
    disk.put(generation_dir(root, id) / "meta.bin", bad_meta(id));
    keep_generation(id);
  }

  // The saved build is the one the loader brings back.
  void restored() {
    auto copy = disk.clone();
    auto store = Autosave::open(*copy, root);
    EXPECT_TRUE(store.ok());
    auto loaded = store->load_latest();
    EXPECT_TRUE(loaded.ok()) << (loaded ? "" : loaded.error().display());
    if (loaded) base.cells = cells_of(loaded->volume);
  }

  // A saved build ending a chain of `deltas` deltas on a full generation.
  void make_chain(int deltas) {
    base.lineage = kBaseName;
    AutosaveOptions quiet;
    quiet.compact_from = quiet.max_chain;  // no compaction while the chain is made
    auto store = Autosave::open(disk, root, quiet);
    EXPECT_TRUE(store.ok());
    Volume v(Pos{80, 16, 32});  // chunks x 0..4, z 0..1
    v.metadata.name = kBaseName;
    auto put = [&](Pos p, const char* id) {
      if (id) {
        v.set_block(p, PlacedBlock{BlockState(id), {}});
      } else {
        v.set_block(p, std::nullopt);
      }
    };
    const char* ids[] = {"minecraft:stone", "minecraft:dirt", "minecraft:sand"};
    for (int cx = 0; cx < 4; ++cx)
      for (int cz = 0; cz < 2; ++cz) put(Pos{cx * 16 + 1, 1, cz * 16 + 1}, ids[(cx + cz) % 3]);
    EXPECT_TRUE(store->save(v).ok());
    for (int i = 0; i < deltas; ++i) {
      if (i == 2) {
        put(Pos{66, 2, 2}, "minecraft:dirt");  // a chunk of its own...
      } else if (i == 6) {
        put(Pos{66, 2, 2}, nullptr);  // ...emptied again: "removed.txt"
      } else {
        put(Pos{(i % 4) * 16 + 3 + i, 2, (i % 2) * 16 + 4}, ids[i % 3]);
      }
      EXPECT_TRUE(store->save(v).ok());
    }
    base.cells = cells_of(v);
    if (deltas > 6) base.cells.emplace_back(Pos{66, 2, 2}, "");
  }

  void damage() {
    Path current = generation_dir(root, 12);
    for (const char* name : {"meta.bin", "chunks/c_2_0_0.bin"}) {
      auto bytes = disk.get(current / name);
      EXPECT_TRUE(bytes.has_value()) << name;
      precious.emplace_back(fmt::format("g12/{}", name), bytes.value_or(""));
    }
    disk.put(current / "parent", "abc\n");
    // In the full generation, and in the one restored (the last to change
    // chunk 1,0,1): each copy kept is made durable on its own.
    for (auto [id, name] : {std::pair{1, "c_3_0_0.bin"}, std::pair{11, "c_1_0_1.bin"}}) {
      disk.put(generation_dir(root, id) / "chunks" / name, bad_chunk(name));
      precious.emplace_back(fmt::format("the damaged chunk {}", name), bad_chunk(name));
    }
    damage_words = {"c_3_0_0.bin", "c_1_0_1.bin", "generation 12", "pointer was missing"};

    Volume old(Pos{16, 16, 16});
    old.metadata.name = "sweep-older";
    old.set_block(Pos{1, 1, 1}, PlacedBlock{BlockState("minecraft:sand"), {}});
    auto bytes = write_as(old, SchematicFormat::Create);
    EXPECT_TRUE(bytes.ok());
    std::string legacy(bytes->begin(), bytes->end());
    disk.put(data / "autosave.nbt", legacy);
    precious.emplace_back("the older single-file save", legacy);

    // The build the start must bring back: generation 11 without chunk
    // 3,0,0, as the loader reads it.
    restored();
    base.cells.emplace_back(Pos{49, 1, 1}, "");  // the damaged chunk's one block
  }
};

// The bytes a whole generation of `v` and its pointer take in a folder of
// their own: the most one save writes.
uint64_t full_generation_bytes(const Volume& v) {
  SimFs scratch;
  auto store = Autosave::open(scratch, "/autosave");
  Volume copy = v;
  redirty_all(copy.store);
  if (!store || !store->save(copy)) return UINT64_MAX;
  return scratch.used_bytes();
}

// Calls `f` with the allocations of an armed AllocFault counted (and so
// failed) or not.
template <class F>
auto counting(bool on, F&& f) {
  AllocCounting scope(on);
  return f();
}

// The saver thread, one wake at a time on the test thread: its own rules
// (SaverRules), on a clock of the test's. Each wake takes as long as a slice
// of the store's upkeep with its own options (the thread's slices are
// bounded by that time; the sweep's, by counts); when the thread would
// sleep, the clock moves on to the moment its next retry or upkeep falls
// due. So while saving fails, upkeep runs between the retries as it does
// on the thread, and never holds a retry off for good.
class Saver {
 public:
  explicit Saver(AppRef app)
      : app_(std::move(app)), signal_(app_->app.saver), rules_(*signal_, [this] { return now_; }) {}
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  // Takes one wake; false when the thread would sleep until the next edit.
  bool wake() {
    {
      std::lock_guard<std::mutex> guard(signal_->lock);
      if (!signal_->running) return false;
    }
    for (;;) {
      SaverRules::Next next = rules_.next(signal_->dirty.exchange(false));
      if (next.wake != SaverRules::Wake::Sleep) {
        rules_.take(next.wake, *app_);
        now_ += AutosaveOptions().upkeep_slice;
        return true;
      }
      if (!next.at) return false;
      now_ = *next.at;
    }
  }

 private:
  AppRef app_;
  std::shared_ptr<SaverSignal> signal_;
  SaverRules::Clock::time_point now_{};
  SaverRules rules_;
};

// The roads a run reached, seen on the disk it leaves and in what the
// starts said.
enum Road : size_t {
  FolderAside,      // the autosave folder set aside whole
  GenerationAside,  // a generation set aside inside it
  KeptChunk,        // a chunk copy in "kept"
  DamageTold,       // a start said what it could not read
  LegacyRestored,   // a start brought back the single-file save
  LegacyKept,       // the single-file save went aside
  LegacyReplaced,   // it went once its build was saved
  // A save failed for want of room on a disk of a size, and saving resumed
  // in the same process, on room that upkeep freed.
  FullFreed,
  // The rename that sets the unreadable folder aside whole failed (or said
  // so after it was made).
  FolderAsideRefused,
  kRoadCount,
};
constexpr const char* kRoadNames[kRoadCount] = {"folder set aside",
                                                "generation set aside",
                                                "chunk kept",
                                                "damage told",
                                                "single-file save restored",
                                                "single-file save kept",
                                                "single-file save replaced",
                                                "full disk freed by upkeep",
                                                "folder set-aside refused"};
using Roads = std::array<bool, kRoadCount>;

struct Outcome {
  std::vector<Failure> failures;
  bool fired = false;        // the fault was reached
  std::string fired_at;      // the call that failed first
  uint64_t calls = 0;        // file-system calls of the scenario
  uint64_t allocations = 0;  // allocations of its road
  std::vector<std::string> story;
  bool compacted = false;       // a full generation replaced the chain before the replacement
  bool chain_deleted = false;   // and the old generations were gone
  uint64_t handed = 0;          // replacements handed over to the saver
  uint64_t handed_durable = 0;  // of them, answered 200 after the saver's wakes
  bool died = false;            // the process ended on the way (std::terminate)
  Roads roads{};
};

class Run;
// The run under way, for a terminate handler to finish (after_death): a
// process that ends on the way (memory
// running out inside a destructor that may not throw calls std::terminate)
// is a crash, and the disk it leaves must pass the check as well.
Run* g_run = nullptr;

class Run {
 public:
  Run(World& w, Fault fault, bool tell)
      : w_(w),
        fault_(fault),
        tell_(tell),
        fs_(w.disk.clone()),
        disk_(*fs_),
        descriptors_(open_descriptors()) {}

  Outcome go() {
    uint64_t start = start_ = fs_->ops();
    fault_.arm(*fs_, start);
    g_run = this;
    {
      std::optional<AllocFault> alloc;
      fault_.arm(alloc);
      alloc_ = alloc ? &*alloc : nullptr;
      AllocCounting bookkeeping(false);  // only the road counts
      scenario();
      if (alloc) {
        out_.allocations = alloc->count();
        if (fault_.allocation()) out_.fired = alloc->fired();
      }
      alloc_ = nullptr;
    }
    g_run = nullptr;
    return finish(start);
  }

  // The process ended in the middle of the run: what it was doing stops
  // there (its App is left as it is, never freed), memory is back for the
  // next start, and the disk as the process left it is checked as after
  // any run. Memory that stays short may end a process; one failed
  // allocation must not.
  Outcome after_death() {
    g_run = nullptr;
    if (alloc_) {
      out_.fired = alloc_->fired();
      alloc_->disarm();
    }
    AllocCounting off(false);
    out_.died = true;
    say("the process ended");
    if (fault_.kind != Fault::AllocationsOn) fail("process ended", "std::terminate was called");
    (void)new AppRef(std::move(app_));
    (void)saver_.release();
    stop();
    return finish(start_);
  }

 private:
  Outcome finish(uint64_t start) {
    out_.calls = fs_->ops() - start;
    if (auto f = fs_->first_fault()) {
      out_.fired = true;
      out_.fired_at = fmt::format("call {}: {}", f->op - start + 1, shorten(f->text));
    }
    fs_->clear_faults();
    check();
    note_roads();
    return std::move(out_);
  }

  // ---- The scenario ------------------------------------------------------

  void scenario() {
    if (w_.ends_after_load()) end_after_load();
    if (start()) {
      auto open_file = [&] {
        replace("opened file", std::string(kOpenName), w_.opened_cells, [&](App& a) {
          std::string_view body(reinterpret_cast<const char*>(w_.opened.data()), w_.opened.size());
          return a.begin_open(fmt::format("name={}.nbt", kOpenName), body);
        });
      };
      bool opens_first = w_.kind == WorldKind::LegacyOpened;
      if (opens_first) open_file();
      int cell = 0;
      for (int i = 0; i < 4; ++i) edit(Pos{2 + cell++, 5, 2});
      settle(kWakesIdle);
      note_compaction();
      // The front end reads the body before the replacement's road begins.
      JsonBody new_body(fmt::format(R"({{"x":32,"y":16,"z":16,"name":"{}"}})", kNewName));
      replace("new build", std::string(kNewName), {}, [&](App& a) { return a.begin_new(new_body); });
      if (!opens_first) open_file();
      for (int i = 0; i < 3; ++i) edit(Pos{2 + cell++, 7, 3});
      at_rest("until the next start");
    }
    stop();  // the process ends (or it died at start-up)
    // The restart on the same disk, faults and all: what it loads must hold
    // every owed change, and the build it brings back must take an edit.
    if (start()) {
      check_restart();
      edit(Pos{12, 9, 4});
      at_rest("after the restart");
    }
    stop();
  }

  // The saver is left to finish its work. Once it sleeps, whatever it has
  // not taken away stays until the next start (unless the disk is dead or
  // broken: then it may not go), and on a disk that is healthy again
  // everything is saved.
  void at_rest(const std::string& when) {
    bool idle = settle(kWakesIdle);
    bool dead = fault_.kind == Fault::FileForGood || fault_.kind == Fault::Broken ||
                fault_.kind == Fault::AllocationsOn;
    if (idle && !dead) leftovers(when);
    bool healthy = fault_.passes() && (fault_.kind != Fault::FullAWhile || !fs_->full());
    {
      std::lock_guard<std::mutex> guard(app_->lock);
      const App& app = app_->app;
      if (idle && healthy && app.has_unsaved_changes()) {
        fail("saving did not resume",
             fmt::format("the disk is healthy again, the saver sleeps {} with changes unsaved{}", when,
                         app.warning ? "; the warning says: " + *app.warning : ""));
      }
      if (!app.has_unsaved_changes() && app.warning &&
          app.warning->find(kSaveFailureNotice) != std::string::npos)
        fail("failure notice stays",
             fmt::format("everything is saved, and the warning says: {}", *app.warning));
    }
    check_freed(when);
    check_legacy(when);
  }

  // On a disk of a size, nothing from outside frees room: saving goes on
  // with what upkeep frees. Once the room left, with what upkeep has still
  // to take away (its leftovers), holds a whole generation of the open
  // build (the most a save writes) and a margin, the saver, given wakes
  // enough for that upkeep and for its back-off, saves everything.
  void check_freed(const std::string& when) {
    std::optional<uint64_t> room = fs_->room_left();
    if (fault_.kind != Fault::Full || !room) return;
    // What the leftovers alone hold comes free once they are gone.
    std::unique_ptr<SimFs> after = fs_->clone();
    uint64_t before = after->used_bytes();
    for (const std::string& name : leftovers_in(*fs_).names) (void)after->remove_tree(w_.root / name);
    *room += before - after->used_bytes();
    uint64_t whole;
    {
      std::lock_guard<std::mutex> guard(app_->lock);
      if (!app_->app.has_unsaved_changes()) return;
      whole = full_generation_bytes(app_->app.document.volume);
    }
    uint64_t need = whole + kSaveMargin;
    if (whole == UINT64_MAX || *room < need) return;
    for (int i = 0; i < kCheckWakes && unsaved() && wake();) ++i;
    if (!unsaved()) return;
    std::lock_guard<std::mutex> guard(app_->lock);
    fail(
        "saving did not resume on a disk upkeep freed",
        fmt::format("{} bytes free once upkeep is done, a whole generation needs {}, and {} the saver has "
                    "changes unsaved{}",
                    *room, need, when, app_->app.warning ? "; the warning says: " + *app_->app.warning : ""));
  }

  bool unsaved() {
    std::lock_guard<std::mutex> guard(app_->lock);
    return app_->app.has_unsaved_changes();
  }

  // On a disk of a size: a save failed for want of room, and later all was
  // saved in the same process.
  void note_full() {
    if (fault_.kind != Fault::Full || !fs_->first_fault()) return;
    std::lock_guard<std::mutex> guard(app_->lock);
    const App& app = app_->app;
    bool failing = app.warning && app.warning->find(kSaveFailureNotice) != std::string::npos;
    if (failing) save_refused_ = true;
    if (save_refused_ && !failing && !app.has_unsaved_changes()) out_.roads[FullFreed] = true;
  }

  // The restart on the faulty disk: the build it loaded holds every owed
  // change. One that started empty (it could not read the last save) must
  // have left them on that disk: in the folder it could not read, or set
  // aside.
  void check_restart() {
    std::lock_guard<std::mutex> guard(app_->lock);
    const App& app = app_->app;
    bool empty = app.warning && app.warning->find(kStartedEmpty) != std::string::npos;
    say(fmt::format("faulty restart {} {}", empty ? "started empty:" : "loads",
                    empty ? *app.warning : describe(app.document.volume)));
    Found f = builds_on(*fs_, empty ? nullptr : &app.document.volume);
    check_owed(f, empty ? "the disk of the restart that started empty" : "the restart on the faulty disk");
  }

  // The road under test: its allocations are the ones an allocation sweep
  // fails.
  template <class F>
  auto road(F&& f) {
    return counting(true, std::forward<F>(f));
  }

  // The App of a start, before its restore: the world's options, no pause
  // between the restore's tries, the saver's wakes taken by the test.
  App starting_app() {
    App a = test::test_app(w_.data);
    a.autosave_options = w_.options;
    a.restore_retry_pause = std::chrono::milliseconds(0);
    {
      std::lock_guard<std::mutex> guard(a.saver->lock);
      a.saver->manual = true;
    }
    return a;
  }

  // A start whose process ends after the restore, before it serves (killed,
  // or its port refused): nothing it found was shown, so the next start
  // must still tell it, and nothing it did may cost what the next start
  // restores.
  void end_after_load() {
    {
      App a = starting_app();
      try {
        road([&] { a.enable_persistence(disk_); });
        say(fmt::format("a start ended after its load{}",
                        a.warning ? ", which would have warned: " + *a.warning : ""));
      } catch (const std::exception& e) {
        say(fmt::format("a start threw before its load ended: {}", e.what()));
      }
    }
    stop();
  }

  // A server start on the disk: persistence on, the restore, the App shared
  // (which runs a first slice of upkeep). False when it threw: the process
  // died.
  bool start() {
    std::optional<std::string> died;
    std::set<std::string> folders_before = folders_aside();
    {
      App a = starting_app();
      try {
        road([&] { a.enable_persistence(disk_); });
        a.registry = test::test_registry();
        app_ = road([&] { return share_app(std::move(a)); });
      } catch (const std::exception& e) {
        died = e.what();
      }
    }
    if (died) {
      say(fmt::format("start-up threw: {}", *died));
      stop();  // the process ended there
      return false;
    }
    saver_ = std::make_unique<Saver>(app_);
    save_refused_ = false;  // a road of this process
    const App& app = app_->app;
    if (app.warning) say(fmt::format("started with the warning: {}", *app.warning));
    if (app.warning && app.warning->find(kStartedEmpty) != std::string::npos) told_empty_ = true;
    bool told_damage = app.warning && app.warning->find("could not be read") != std::string::npos;
    if (told_damage) out_.roads[DamageTold] = true;
    if (app.warning && app.warning->find("could not be moved aside") != std::string::npos)
      out_.roads[FolderAsideRefused] = true;
    if (app.document.volume.metadata.name == w_.base.lineage) {
      if (w_.legacy_only() && app.legacy_epoch) out_.roads[LegacyRestored] = true;
      // The first start that brings back the damaged build says what it
      // could not read (later ones find it said and set aside).
      if (w_.tells_damage() && !base_restored_ && !told_damage) {
        fail("damage not told", fmt::format("the first start that restored the damaged build warns: {}",
                                            app.warning.value_or("nothing")));
      }
      base_restored_ = true;
    }
    check_told(app, folders_before);
    return true;
  }

  // What is set aside is named to the user: a generation by the start that
  // set it aside, or, when that one ended before it served or could not
  // read the folder, by the next start that serves and reads it (the
  // notice stays pending); the folder set aside whole at start-up by that
  // start's warning.
  void check_told(const App& app, const std::set<std::string>& folders_before) {
    told_ += app.warning.value_or("") + "\n";
    for (const std::string& n : app.start_notices) told_ += n + "\n";
    std::unique_ptr<SimFs> copy = fs_->clone();
    // A start that could not read the folder tells nothing of it; what it
    // holds stays pending for the next.
    bool read_folder = !app.warning || app.warning->find(kStartedEmpty) == std::string::npos;
    // One whose disk would not read the pending notices says so, and they
    // must still be pending.
    std::string pending;
    if (app.warning && app.warning->find(kNoticesUnread) != std::string::npos) {
      if (auto bytes = copy->read_file(w_.root / "notices.txt", 1 << 20))
        pending.assign(bytes->begin(), bytes->end());
    }
    if (auto listed = copy->list(w_.root, false); listed && read_folder) {
      for (const DirEntry& e : *listed) {
        if (!e.name.starts_with("g") || e.name.find(".corrupt") == std::string::npos) continue;
        if (pending.find(e.name) != std::string::npos) continue;
        if (told_.find(e.name) == std::string::npos && lost_.insert("untold " + e.name).second) {
          fail("generation set aside untold",
               fmt::format(
                   "{} is in the autosave folder, and no start that served named it; the last warns: {}",
                   e.name, app.warning.value_or("nothing")));
        }
      }
    }
    for (const std::string& name : folders_aside()) {
      if (folders_before.count(name) || told_.find(name) != std::string::npos) continue;
      if (lost_.insert("untold " + name).second) {
        fail("folder set aside untold",
             fmt::format("the start set the autosave folder aside as {} and warns: {}", name,
                         app.warning.value_or("nothing")));
      }
    }
  }

  // The folders set aside whole that hold anything.
  std::set<std::string> folders_aside() const {
    std::set<std::string> out;
    std::unique_ptr<SimFs> copy = fs_->clone();
    if (auto listed = copy->list(w_.data, false)) {
      for (const DirEntry& e : *listed) {
        if (!e.name.starts_with("autosave.corrupt")) continue;
        auto inside = copy->list(w_.data / e.name, false);
        if (inside && !inside->empty()) out.insert(e.name);
      }
    }
    return out;
  }

  // Where the saved build cannot be read, no start begins a new save in the
  // folder that still holds it: a folder it could not set aside stays as it
  // is until it can be.
  void check_unreadable_alone(const std::string& when) {
    if (w_.base_loads) return;
    std::unique_ptr<SimFs> copy = fs_->clone();
    auto listed = copy->list(w_.root, false);
    if (!listed) return;
    // The unreadable generations by their files (a new save numbers its
    // generations from 1 again).
    bool unreadable = false;
    std::vector<std::string> fresh;
    for (const DirEntry& e : *listed) {
      if (!generation_id(e.name) && e.name != "compacting") continue;
      if (w_.holds_precious(*copy, w_.root / e.name)) {
        unreadable = true;
      } else {
        fresh.push_back(e.name);
      }
    }
    if (unreadable && !fresh.empty() && lost_.insert("fresh beside unreadable").second) {
      fail("a new save beside the unreadable one",
           fmt::format("{}, the autosave folder holds the unreadable save and {}", when,
                       fmt::join(fresh, ", ")));
    }
  }

  // The process ends without a last save. What it held goes with it, also
  // what a failure on the way left behind: its descriptors (a folder lock
  // among them) and its locks on the disk.
  void stop() {
    saver_.reset();
    app_.reset();
    std::vector<int> left;
    for (int fd : open_descriptors())
      if (!descriptors_.count(fd)) left.push_back(fd);
    for (int fd : left) ::close(fd);
    fs_->drop_locks();
  }

  // The process's open descriptors, but the one that lists them.
  static std::set<int> open_descriptors() {
    std::set<int> out;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return out;
    while (const struct dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(d)) out.insert(fd);
    }
    ::closedir(d);
    return out;
  }

  // One wake of the saver; false when it would sleep until the next edit.
  bool wake() {
    bool more = road([&] { return saver_->wake(); });
    note_full();
    return more;
  }

  // The saver takes up to `wakes` wakes; then what was answered must
  // still survive a power cut.
  // Whether the saver went to sleep.
  bool settle(int wakes) {
    bool idle = false;
    for (int i = 0; i < wakes && !idle; ++i) idle = !wake();
    check_owed(durable_builds(),
               fmt::format("a power cut after the saver's work ({} answers in)", changes_.size()));
    check_unreadable_alone(fmt::format("after the saver's work ({} answers in)", changes_.size()));
    return idle;
  }

  // The front end's wait for `revision` to become durable, the saver's
  // wakes taken meanwhile: until the gate has an answer, the saver would
  // sleep, or kAnswerWakes have passed. What the gate said, and after how
  // many wakes.
  std::pair<Durability, int> await_durable(const SaveGate& gate, uint64_t epoch, uint64_t revision) {
    for (int wakes = 0;; ++wakes) {
      Durability d = gate.wait_durable(epoch, revision, kNoWait);
      if (d != Durability::TimedOut || wakes == kAnswerWakes) return {d, wakes};
      if (!wake()) return {d, wakes};
    }
  }

  std::string name_of_open() {
    std::lock_guard<std::mutex> guard(app_->lock);
    return app_->app.document.volume.metadata.name;
  }

  void edit(Pos p) {
    Change c;
    c.what = fmt::format("edit {} (stone at {})", ++edits_, show(p));
    c.cells = {{p, std::string(kStone)}};
    HttpResponse reply;
    std::optional<uint64_t> sequence;
    uint64_t epoch;
    SaveGate gate;
    {
      std::lock_guard<std::mutex> guard(app_->lock);
      App& app = app_->app;
      c.lineage = app.document.volume.metadata.name;
      reply = app.edit(test::place(p.x, p.y, p.z));
      sequence = std::exchange(app.publish_sequence, std::nullopt);
      epoch = app.epoch;
      gate = app.save_gate();
    }
    if (reply.status != 200 || !sequence) {
      say(fmt::format("{}: refused {}", c.what, reply.status));
      return;
    }
    // Not answered yet: a process that ends now answers nothing.
    changes_.push_back(std::move(c));
    auto [d, wakes] = await_durable(gate, epoch, *sequence);
    Change& done = changes_.back();
    done.status = d == Durability::Durable ? 200 : d == Durability::Replaced ? 409 : 503;
    say(fmt::format("{} on \"{}\": {} ({} after {} wakes)", done.what, done.lineage, done.status, name_of(d),
                    wakes));
    judge_answer(done);
    settle(kWakesBetween);
  }

  template <class Begin>
  void replace(const char* what, std::string name, std::vector<std::pair<Pos, std::string>> cells,
               Begin&& begin) {
    Change c;
    c.what = what;
    c.lineage = std::move(name);
    c.cells = std::move(cells);
    c.replacement = true;
    std::string before = name_of_open();
    // Not answered yet: a process that ends on the road answers nothing,
    // and its build may or may not be the one a restart finds.
    changes_.push_back(c);
    HttpResponse reply;
    reply.status = 0;
    try {
      auto ended = road([&] { return replacement_road(app_, [&](App& a) { return begin(a); }); });
      if (auto* handed = std::get_if<HandedOver>(&ended)) {
        // Handed over to the saver: the request waits as an edit does, for
        // the saver's wakes, and is answered then.
        auto [d, wakes] = await_durable(handed->gate, handed->epoch, handed->revision);
        ++out_.handed;
        reply = road([&] { return handed_over_answer(app_, *handed, kNoWait); });
        say(fmt::format("{}: handed over to the saver, {} after {} wakes", c.what, name_of(d), wakes));
        if (reply.status == 200) ++out_.handed_durable;
      } else {
        reply = std::move(std::get<HttpResponse>(ended));
      }
    } catch (const std::bad_alloc&) {
      // The front end closes the connection of a request whose thread ran
      // out of memory: no answer.
      say(fmt::format("{}: memory ran out on its thread", c.what));
    }
    c.status = reply.status;
    say(fmt::format("{}: {} {}", c.what, c.status, c.status == 200 ? "" : reply.body));
    // A durable replacement has no failure to save left to tell of.
    if (c.status == 200) {
      JsonValue warning = test::body_of(reply)["warning"];
      if (warning.is_string() && warning.get_ref<const std::string&>().find(kSaveFailureNotice) != std::string::npos) {
        fail("durable replacement answered with a warning",
             fmt::format("{} answered 200 with the warning: {}", c.what, json_text(warning)));
      }
    }
    if (said_failed(c.status)) {
      std::string open = name_of_open();
      if (open == c.lineage && before != c.lineage) {
        fail("failed replacement stays open",
             fmt::format("{} answered {} but its build is the open one", c.what, c.status));
      }
    }
    changes_.back() = std::move(c);
    judge_answer(changes_.back());
    settle(kWakesBetween);
  }

  // The builds a restart would find on `disk`: the one it loads (when
  // `loaded` is not given: the autosave folder's as load_latest gives it,
  // or the single-file save when no folder holds a save), and every
  // set-aside copy that loads ("autosave.corrupt…" folders,
  // "autosave.nbt.kept…" and "autosave.nbt.corrupt…" files). Also which
  // precious bytes are in no file. Looked at on a copy, so nothing changes
  // on `disk`.
  struct Found {
    std::optional<Volume> main;
    std::vector<std::pair<std::string, Volume>> aside;
    std::vector<std::string> broken;   // set-aside copies that do not load
    std::vector<std::string> missing;  // precious bytes no file holds
    std::string text;                  // what was found, for the reports
  };
  Found builds_on(SimFs& disk, const Volume* loaded) {
    Found out;
    std::unique_ptr<SimFs> copy = disk.clone();
    out.missing = missing_precious(*copy);
    if (loaded) {
      out.main = *loaded;
    } else if (generational_store_present(*copy, w_.root)) {
      if (auto store = Autosave::open(*copy, w_.root)) {
        if (auto got = store->load_latest()) out.main = std::move(got->volume);
      }
    } else if (auto legacy = copy->get(w_.data / "autosave.nbt")) {
      if (auto got = read_bytes(byte_span(*legacy), "autosave.nbt")) out.main = std::move(*got);
    }
    out.text = out.main ? describe(*out.main) : "no build";
    auto listed = copy->list(w_.data, false);
    if (!listed) return out;
    for (const DirEntry& e : *listed) {
      Result<Volume> got = CoreError::msg("not a save");
      if (e.name.starts_with("autosave.corrupt")) {
        Result<LoadedAutosave> folder = CoreError::msg("not loaded");
        if (auto store = Autosave::open(*copy, w_.data / e.name)) {
          folder = store->load_latest();
        } else {
          folder = std::move(store).error();
        }
        if (!folder && folder.error().display() == "no autosave") {
          continue;  // a folder that held no save: nothing to lose
        } else if (!folder) {
          got = std::move(folder).error();
        } else if (auto odd = unexpected_notice(folder->notices)) {
          got = CoreError::msg(fmt::format("notice: {}", *odd));
        } else {
          got = std::move(folder->volume);
        }
      } else if (e.name.starts_with("autosave.nbt.kept") || e.name.starts_with("autosave.nbt.corrupt") ||
                 (e.name == "autosave.nbt" && generational_store_present(*copy, w_.root))) {
        // Beside a folder that holds a save, the single-file save is never
        // read: a start moves it aside.
        auto bytes = copy->get(w_.data / e.name);
        if (!bytes) continue;
        got = read_bytes(byte_span(*bytes), "autosave.nbt");
      } else {
        continue;
      }
      if (got) {
        out.text += fmt::format("; {} holds {}", e.name, describe(*got));
        out.aside.emplace_back(e.name, std::move(*got));
      } else {
        out.broken.push_back(fmt::format("{}: {}", e.name, got.error().display()));
      }
    }
    return out;
  }

  // A notice of a load that tells of damage this world does not hold.
  std::optional<std::string> unexpected_notice(const std::vector<std::string>& notices) const {
    for (const std::string& n : notices) {
      bool known = std::any_of(w_.damage_words.begin(), w_.damage_words.end(),
                               [&](const std::string& word) { return n.find(word) != std::string::npos; });
      if (!known) return n;
    }
    return std::nullopt;
  }

  // The precious bytes of the world that no file of the data folder holds.
  std::vector<std::string> missing_precious(SimFs& disk) const {
    if (w_.precious.empty()) return {};
    std::set<std::string> contents;
    for (auto& [path, bytes] : files_under(disk, w_.data)) contents.insert(std::move(bytes));
    std::vector<std::string> out;
    for (const auto& [what, bytes] : w_.precious)
      if (!contents.count(bytes)) out.push_back(what);
    return out;
  }

  // What a power cut right now would leave.
  Found durable_builds() {
    std::unique_ptr<SimFs> copy = fs_->clone();
    copy->power_cut();
    return builds_on(*copy, nullptr);
  }

  static bool found_in(const Found& f, const Change& c) {
    if (f.main && holds(*f.main, c)) return true;
    for (const auto& [name, v] : f.aside)
      if (holds(v, c)) return true;
    return false;
  }

  // What `f` must hold: every change answered 200 since the last
  // replacement that took the place of what came before it, and the saved
  // build when none did. A replacement takes that place when it answered
  // 200, or when it went through anyway (its build is the one `f` loads):
  // what it replaced is then not reported lost as well, only the answer
  // that said it failed.
  std::vector<const Change*> owed(const Found& f) const {
    size_t from = 0;
    bool replaced = false;
    for (size_t i = 0; i < changes_.size(); ++i) {
      const Change& c = changes_[i];
      bool went_through = f.main && f.main->metadata.name == c.lineage;
      if (c.replacement && (c.status == 200 || went_through)) {
        from = i;
        replaced = true;
      }
    }
    std::vector<const Change*> out;
    if (!replaced && w_.base_loads) out.push_back(&w_.base);
    for (size_t i = from; i < changes_.size(); ++i)
      if (changes_[i].status == 200) out.push_back(&changes_[i]);
    return out;
  }

  // Every owed change is in `f`; `when` says at which point of the
  // scenario. A loss is reported once.
  void check_owed(const Found& f, const std::string& when) {
    for (const std::string& what : f.missing) {
      if (lost_.insert("precious: " + what).second)
        fail("unreadable data lost", fmt::format("{} is in no file on {}", what, when));
    }
    for (const Change* c : owed(f)) {
      if (f.main && holds(*f.main, *c)) continue;
      // The single-file save goes aside only once the folder holds the
      // last save, or after a start said it started without it: else a
      // start finds neither and starts empty without a word.
      if (found_in(f, *c)) {
        bool legacy_only = true;
        for (const auto& [name, v] : f.aside)
          if (holds(v, *c) && !name.starts_with("autosave.nbt.kept")) legacy_only = false;
        if (legacy_only && !told_empty_ && lost_.insert("untold: " + c->what).second) {
          fail(
              "last save set aside untold",
              fmt::format("{} on \"{}\" is only in the single-file save set aside on {}, which finds {}, and "
                          "no start said it started empty",
                          c->what, c->lineage, when, f.text));
        }
        continue;
      }
      if (!lost_.insert(c->what).second) continue;
      std::string detail = fmt::format("{} on \"{}\" answered {}; {} finds {}", c->what, c->lineage,
                                       c == &w_.base ? "durable before" : "200", when, f.text);
      if (c == &w_.base && f.main && f.main->metadata.name == c->lineage) {
        std::vector<std::string> differ;
        for (const auto& [p, id] : c->cells) {
          auto b = f.main->get(p);
          std::string now = b ? b->state.palette_string() : "";
          if (now != id) differ.push_back(fmt::format("{} {}", show(p), id.empty() ? "(empty)" : id));
        }
        detail += fmt::format("; cells not as saved: {}", fmt::join(differ, ", "));
      }
      fail(c == &w_.base    ? "saved build lost"
           : c->replacement ? "acknowledged replacement lost"
                            : "acknowledged edit lost",
           detail);
    }
  }

  // The older single-file save never stays beside a folder that holds the
  // last save without the App owing its move (or, for the build read from
  // it, its deletion) at the next save: else nothing takes it away, and a
  // start that finds the folder without a save takes it for the last one.
  void check_legacy(const std::string& when) {
    if (!app_ || !fs_->exists(w_.data / "autosave.nbt")) return;
    std::unique_ptr<SimFs> copy = fs_->clone();
    if (!generational_store_present(*copy, w_.root)) return;
    std::lock_guard<std::mutex> guard(app_->lock);
    const App& app = app_->app;
    if (app.legacy_aside || app.legacy_epoch) return;
    if (lost_.insert("legacy left").second) {
      fail("older single-file save left beside the folder",
           fmt::format("{}, autosave.nbt lies beside a folder that holds a save, and no save will move it",
                       when));
    }
  }

  // The answer just given, against what a power cut right then keeps: a
  // durable answer must be true, a failed one must not hide a durable
  // change, and nothing answered before may be missing.
  void judge_answer(const Change& c) {
    Found f = durable_builds();
    bool kept = found_in(f, c);
    if (c.status == 200 && !kept) {
      fail("answered durable, not on disk",
           fmt::format("{} answered 200, but a power cut then finds {}", c.what, f.text));
    }
    // Only a disk (or memory) that stays broken may leave a change durable
    // by a road the answer could not know: a generation that was written
    // but could not be published is the first the folder holds, and a
    // start falls back to it.
    if (c.status != 200 && c.status != 0 && kept && (said_failed(c.status) || fault_.passes())) {
      fail(c.replacement ? "failed replacement already durable" : "durable edit answered 503",
           fmt::format("{} answered {}, but a power cut then already finds it", c.what, c.status));
    }
    check_owed(f, fmt::format("a power cut at the answer to {}", c.what));
    check_legacy(fmt::format("at the answer to {}", c.what));
  }

  // After the compaction and the deletion had their time: the chain is one
  // full generation and nothing older is left.
  void note_compaction() {
    auto current = fs_->get(w_.root / "current");
    if (!current) return;
    uint64_t id = std::stoull(*current);
    out_.compacted = id > 12 && !fs_->exists(generation_dir(w_.root, id) / "parent");
    bool older = false;
    for (uint64_t g = 1; g < id; ++g) older = older || fs_->exists(generation_dir(w_.root, g));
    out_.chain_deleted = out_.compacted && !older;
  }

  // ---- The check after a restart on a healthy disk --------------------------

  void check() {
    if (!start()) {
      fail("healthy restart failed", "start-up threw on a healthy disk");
      return;
    }
    settle(kCheckWakes);
    const Volume& loaded = app_->app.document.volume;
    if (app_->app.warning) say(fmt::format("healthy restart warns: {}", *app_->app.warning));
    say(fmt::format("healthy restart loads {}", describe(loaded)));

    Found f = builds_on(*fs_, &loaded);
    // A folder holding the world's unreadable save cannot load; every
    // other set-aside copy must.
    if (w_.base_loads) {
      for (const std::string& broken : f.broken) fail("set-aside copy does not load whole", broken);
    }
    check_owed(f, "the restart");
    for (const Change& c : changes_) {
      if (c.replacement && said_failed(c.status) && loaded.metadata.name == c.lineage) {
        fail("failed replacement loaded after the restart",
             fmt::format("{} answered {}, but the restart loads its build", c.what, c.status));
      }
    }

    // Leftovers, once upkeep has nothing left to do.
    leftovers("after upkeep");
    stop();
  }

  // What upkeep has left in the folder: "deleting-…", "compacting" and
  // incomplete generations, and complete generations off the current
  // chain. Looked at on a copy, so no call of the scenario is counted.
  void leftovers(const std::string& when) {
    Leftovers l = leftovers_in(*fs_);
    if (!l.left.empty()) fail("leftover " + when, fmt::format("{}", fmt::join(l.left, ", ")));
    if (!l.off_chain.empty()) {
      fail("old generation left " + when,
           fmt::format("{} (current chain: {})", fmt::join(l.off_chain, ", "), fmt::join(l.chain, " ")));
    }
  }

  struct Leftovers {
    std::vector<std::string> left, off_chain;  // as reports name them
    std::vector<std::string> names;            // of both, in the folder
    std::set<uint64_t> chain;
    bool empty() const { return left.empty() && off_chain.empty(); }
  };
  Leftovers leftovers_in(SimFs& disk) const {
    std::unique_ptr<SimFs> copy = disk.clone();
    Leftovers out;
    if (auto current = copy->get(w_.root / "current")) {
      for (uint64_t g = std::stoull(*current); out.chain.insert(g).second;) {
        auto parent = copy->get(generation_dir(w_.root, g) / "parent");
        if (!parent) break;
        g = std::stoull(*parent);
      }
    }
    auto listed = copy->list(w_.root, false);
    if (!listed) return out;
    for (const DirEntry& e : *listed) {
      auto id = generation_id(e.name);
      if (e.name.starts_with("deleting-") || e.name == "compacting") {
        out.left.push_back(e.name);
      } else if (id && !copy->exists(w_.root / e.name / "meta.bin")) {
        out.left.push_back(e.name + " (incomplete)");
      } else if (id && !out.chain.count(*id)) {
        out.off_chain.push_back(e.name);
      } else {
        continue;
      }
      out.names.push_back(e.name);
    }
    return out;
  }

  // The roads the run reached, from the disk it leaves. A folder set aside
  // whole carries what was set aside or kept inside it.
  void note_roads() {
    std::unique_ptr<SimFs> copy = fs_->clone();
    Roads& r = out_.roads;
    auto look_in = [&](const Path& root) {
      if (auto listed = copy->list(root, false)) {
        for (const DirEntry& e : *listed)
          if (e.name.find("corrupt") != std::string::npos) r[GenerationAside] = true;
      }
      if (auto kept = copy->list(root / "kept", false); kept && !kept->empty()) r[KeptChunk] = true;
    };
    look_in(w_.root);
    bool legacy_there = false;
    if (auto listed = copy->list(w_.data, false)) {
      for (const DirEntry& e : *listed) {
        if (e.name.starts_with("autosave.corrupt")) {
          r[FolderAside] = true;
          look_in(w_.data / e.name);
        }
        if (e.name.starts_with("autosave.nbt.kept")) r[LegacyKept] = true;
        if (e.name == "autosave.nbt") legacy_there = true;
      }
    }
    r[LegacyReplaced] = r[LegacyRestored] && !legacy_there && !r[LegacyKept];
    if (out_.fired_at.find("cannot rename <data>/autosave: ") != std::string::npos)
      r[FolderAsideRefused] = true;
    set_aside_once(*copy);
  }

  // Nothing is set aside twice: no generation under two set-aside names in
  // one folder, and the precious files in one folder set aside whole at
  // most.
  void set_aside_once(SimFs& copy) {
    std::vector<std::string> twice, holders;
    auto look_in = [&](const Path& dir, const std::string& shown) {
      std::map<std::string, int> names;  // "g12" -> its set-aside names
      if (auto listed = copy.list(dir, false)) {
        for (const DirEntry& e : *listed) {
          std::string id = e.name.substr(0, e.name.find(".corrupt"));
          if (id.size() < e.name.size() && generation_id(id) && ++names[id] == 2) twice.push_back(shown + id);
        }
      }
    };
    look_in(w_.root, "autosave/");
    if (auto listed = copy.list(w_.data, false)) {
      for (const DirEntry& e : *listed) {
        if (!e.name.starts_with("autosave.corrupt")) continue;
        look_in(w_.data / e.name, e.name + "/");
        if (w_.holds_precious(copy, w_.data / e.name)) holders.push_back(e.name);
      }
    }
    if (!twice.empty()) fail("set aside twice", fmt::format("{} under two names", fmt::join(twice, ", ")));
    if (holders.size() > 1) {
      fail("set aside twice", fmt::format("the unreadable files are in {}", fmt::join(holders, " and ")));
    }
  }

  // ---- Reporting -----------------------------------------------------------

  void fail(std::string kind, std::string detail) {
    detail = shorten(detail);
    say(fmt::format("FAILED {}: {}", kind, detail));
    out_.failures.push_back(Failure{std::move(kind), std::move(detail)});
  }

  void say(std::string line) {
    if (tell_) out_.story.push_back(shorten(line));
  }

  // Paths relative to the data folder, which is a different one per test.
  std::string shorten(std::string text) const {
    std::string prefix = w_.data.string();
    for (size_t at; (at = text.find(prefix)) != std::string::npos;) text.replace(at, prefix.size(), "<data>");
    return text;
  }

  World& w_;
  Fault fault_;
  bool tell_;
  std::unique_ptr<SimFs> fs_;
  Uncounted disk_;             // fs_ as the App uses it
  std::set<int> descriptors_;  // open before the run
  AppRef app_;
  std::unique_ptr<Saver> saver_;
  AllocFault* alloc_ = nullptr;  // the run's, while it runs
  uint64_t start_ = 0;           // the disk's calls before the run
  std::vector<Change> changes_;
  std::set<std::string> lost_;  // owed changes already reported lost
  int edits_ = 0;
  bool base_restored_ = false;  // a start brought back the saved build
  bool save_refused_ = false;   // a save failed on a disk of a size that was full
  bool told_empty_ = false;     // a start said it started empty
  std::string told_;            // what the starts that served said, warnings and notices
  Outcome out_;
};

// A run whose scenario let an exception out: the process would have ended.
Outcome run_once(World& w, Fault fault, bool tell = false) {
  try {
    return Run(w, fault, tell).go();
  } catch (const std::exception& e) {
    Outcome o;
    o.fired = true;
    o.failures.push_back(Failure{"exception escaped", e.what()});
    return o;
  }
}

// The tally of one sweep: per class of failure, how many runs, and the
// first of them.
struct Tally : test::TallyCounts {
  uint64_t handed = 0;          // replacements handed over to the saver, in all runs
  uint64_t handed_durable = 0;  // of them, answered 200
  std::array<uint64_t, kRoadCount> roads{};  // runs that reached each road
  struct Class {
    std::vector<uint64_t> ns;
    std::vector<std::string> examples;  // the first run of each range of N, up to kExamples
  };
  static constexpr size_t kExamples = 4;
  std::map<std::string, Class> classes;

  void add(const Fault& f, const Outcome& o) {
    ++tried;
    handed += o.handed;
    handed_durable += o.handed_durable;
    for (size_t i = 0; i < kRoadCount; ++i) roads[i] += o.roads[i] ? 1 : 0;
    if (o.failures.empty()) return;
    ++failed;
    std::set<std::string> seen;
    for (const Failure& x : o.failures) {
      if (!seen.insert(x.kind).second) continue;
      Class& c = classes[x.kind];
      bool starts_range = c.ns.empty() || f.n != c.ns.back() + step;
      c.ns.push_back(f.n);
      if (starts_range && c.examples.size() < kExamples) {
        c.examples.push_back(fmt::format("{}: {}", test::run_name(f, o.fired_at), x.detail));
      }
    }
  }

  std::string report() const {
    std::string out = fmt::format(
        "{}: {} N swept, {} runs, {} broke the invariant; {} replacements handed over to the saver, {} of "
        "them answered 200\n",
        sweep, swept, tried, failed, handed, handed_durable);
    std::vector<std::string> reached;
    for (size_t i = 0; i < roads.size(); ++i)
      if (roads[i]) reached.push_back(fmt::format("{} {}", kRoadNames[i], roads[i]));
    if (!reached.empty()) out += fmt::format("  runs reaching: {}\n", fmt::join(reached, ", "));
    for (const auto& [kind, c] : classes) {
      out += fmt::format("  {} ({} runs, N = {})\n", kind, c.ns.size(), ranges(c.ns));
      for (const std::string& e : c.examples) out += fmt::format("    e.g. {}\n", e);
    }
    return out;
  }

  // "3-7, 12, 40-41": the first 12 ranges of N.
  std::string ranges(const std::vector<uint64_t>& ns) const {
    std::vector<std::string> parts;
    for (size_t i = 0; i < ns.size();) {
      size_t j = i;
      while (j + 1 < ns.size() && ns[j + 1] == ns[j] + step) ++j;
      if (parts.size() == 12) {
        parts.push_back("...");
        break;
      }
      parts.push_back(j == i ? fmt::format("{}", ns[i]) : fmt::format("{}-{}", ns[i], ns[j]));
      i = j + 1;
    }
    return fmt::format("{}", fmt::join(parts, ", "));
  }
};

// An outcome through a pipe: its fault's result and failures, each text
// with its length first.
void put_text(std::string& out, std::string_view text) {
  out += fmt::format("{}:", text.size());
  out += text;
}

bool get_text(std::string_view& in, std::string& text) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos) return false;
  size_t size = std::strtoull(std::string(in.substr(0, colon)).c_str(), nullptr, 10);
  if (in.size() < colon + 1 + size) return false;
  text = std::string(in.substr(colon + 1, size));
  in.remove_prefix(colon + 1 + size);
  return true;
}

std::string encode(const Outcome& o) {
  std::string out;
  put_text(out, o.fired ? "1" : "0");
  put_text(out, o.died ? "1" : "0");
  put_text(out, o.fired_at);
  put_text(out, std::to_string(o.handed));
  put_text(out, std::to_string(o.handed_durable));
  std::string roads;
  for (bool r : o.roads) roads += r ? '1' : '0';
  put_text(out, roads);
  put_text(out, std::to_string(o.failures.size()));
  for (const Failure& f : o.failures) {
    put_text(out, f.kind);
    put_text(out, f.detail);
  }
  return out;
}

bool decode(std::string_view& in, Outcome& o) {
  std::string fired, died, handed, handed_durable, roads, count;
  if (!get_text(in, fired) || !get_text(in, died) || !get_text(in, o.fired_at) || !get_text(in, handed) ||
      !get_text(in, handed_durable) || !get_text(in, roads) || !get_text(in, count))
    return false;
  if (roads.size() != kRoadCount) return false;
  for (size_t i = 0; i < kRoadCount; ++i) o.roads[i] = roads[i] == '1';
  o.fired = fired == "1";
  o.died = died == "1";
  o.handed = std::strtoull(handed.c_str(), nullptr, 10);
  o.handed_durable = std::strtoull(handed_durable.c_str(), nullptr, 10);
  o.failures.resize(std::strtoull(count.c_str(), nullptr, 10));
  for (Failure& f : o.failures)
    if (!get_text(in, f.kind) || !get_text(in, f.detail)) return false;
  return true;
}

// The process would end (std::terminate): the run under way is finished as
// a crash and reported, as a child reports its runs, and the process ends
// (a child that follows goes on with the next run). Asked for one run's
// story in this process, prints it.
[[noreturn]] void on_terminate() {
  Run* run = g_run;
  if (!run) std::abort();
  Outcome o = run->after_death();
  if (test::report_from_child(encode(o))) ::_exit(0);
  for (const std::string& line : o.story) std::cout << "  " << line << "\n";
  for (const Failure& f : o.failures) std::cout << "FAILED " << f.kind << ": " << f.detail << "\n";
  std::cout.flush();
  ::_exit(1);
}

// Sweeps `kind` over every N the scenario reaches without faults (about
// `sampled` of them under a sanitizer).
Tally sweep(World& w, Fault::Kind kind, int err, const std::string& label, uint64_t sampled) {
  return test::sweep<Tally, Outcome>(label, kind, err, sampled,
                                     {.run = [&](const Fault& f, bool tell) { return run_once(w, f, tell); },
                                      .encode = encode,
                                      .decode =
                                          [](const std::string& record, Outcome& o) {
                                            std::string_view in = record;
                                            return decode(in, o);
                                          },
                                      .on_terminate = on_terminate});
}

// ---- The tests -----------------------------------------------------------------

// What each world is there for: the roads its run without faults reaches,
// and so does each sweep of it.
struct WorldCase {
  WorldKind kind;
  std::vector<Road> roads;
  // The scenario's whole road is the world's own, also swept for memory
  // running out (the costliest sweeps); the other worlds vary one road of
  // it, and a sanitizer samples them less.
  bool whole_road = false;
  // The sweeps (by name) whose faults meet the world's road at a few N
  // only: at every N under a sanitizer too, which samples the others.
  std::vector<std::string> every_n = {};
  // The sweeps that also reach the refused set-aside of the folder.
  std::vector<std::string> refused_by = {};
};

const WorldCase kWorlds[] = {
    {WorldKind::Chain, {}, true},
    // The flush that makes the last kept copy durable fails the load only
    // when a fault meets that very call: once, or on a path that stays
    // broken.
    {WorldKind::Damaged,
     {GenerationAside, KeptChunk, DamageTold, LegacyKept},
     true,
     {"OnceEIO", "BrokenPath"}},
    {WorldKind::TwoDamaged, {GenerationAside, DamageTold}},
    {WorldKind::Loop, {GenerationAside, DamageTold}},
    {WorldKind::NoMetaDelta, {GenerationAside, DamageTold}},
    {WorldKind::NoMetaFull, {FolderAside, DamageTold}},
    // The rename that sets the folder aside, failing once, for good, or
    // after it was made.
    {WorldKind::Unloadable,
     {FolderAside, DamageTold},
     false,
     {"OnceEIO", "WorkDoneThenFailed"},
     {"OnceEIO", "ForGoodEIO", "WorkDoneThenFailed"}},
    {WorldKind::Legacy, {LegacyRestored, LegacyReplaced}, true},
    // The move of the single-file save, which fails at two calls.
    {WorldKind::LegacyOpened, {LegacyRestored, LegacyKept}, false, {"OnceEIO", "WorkDoneThenFailed"}},
};

bool among(const std::vector<std::string>& sweeps, std::string_view name) {
  return std::find(sweeps.begin(), sweeps.end(), name) != sweeps.end();
}

const WorldCase& world_case(WorldKind kind) {
  for (const WorldCase& c : kWorlds)
    if (c.kind == kind) return c;
  throw std::logic_error("a world without a case");
}

std::string roads_missing(const WorldCase& c, const std::function<bool(Road)>& reached) {
  std::vector<std::string> out;
  for (Road r : c.roads)
    if (!reached(r)) out.push_back(kRoadNames[r]);
  return fmt::format("{}", fmt::join(out, ", "));
}

// Without a fault the scenario does what it says and keeps the invariant;
// else the sweep would measure nothing.
class CleanScenario : public ::testing::TestWithParam<WorldKind> {};

TEST_P(CleanScenario, KeepsTheInvariant) {
  World w(GetParam());
  Outcome o = run_once(w, Fault{}, /*tell=*/true);
  std::string story;
  for (const std::string& line : o.story) story += "  " + line + "\n";
  EXPECT_TRUE(o.failures.empty()) << story;
  if (w.kind == WorldKind::Chain) {
    EXPECT_TRUE(o.compacted) << "no full generation was published by upkeep\n" << story;
    EXPECT_TRUE(o.chain_deleted) << "the old chain was not deleted\n" << story;
  }
  // The roads the world is there for.
  EXPECT_EQ(roads_missing(world_case(w.kind), [&](Road r) { return o.roads[r]; }), "") << story;
  EXPECT_GT(o.calls, 300u);
  // Deterministic: the same calls again (the first run also made what the
  // process keeps from then on).
  Outcome second = run_once(w, Fault{});
  Outcome third = run_once(w, Fault{});
  EXPECT_EQ(second.calls, o.calls);
  EXPECT_EQ(third.calls, o.calls);
  EXPECT_EQ(third.allocations, second.allocations);
  std::cout << name_of(w.kind) << " scenario: " << o.calls << " file-system calls, " << o.allocations
            << " allocations of the road\n";
}

std::vector<WorldKind> all_worlds() {
  std::vector<WorldKind> out;
  for (const WorldCase& w : kWorlds) out.push_back(w.kind);
  return out;
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, CleanScenario, ::testing::ValuesIn(all_worlds()),
                         [](const ::testing::TestParamInfo<WorldKind>& info) { return name_of(info.param); });

struct SweepCase {
  const char* name;
  Fault::Kind kind;
  int err;
};

const SweepCase kSweeps[] = {
    {"OnceEIO", Fault::FileOnce, EIO},
    {"OnceENOSPC", Fault::FileOnce, ENOSPC},
    {"ForGoodEIO", Fault::FileForGood, EIO},
    {"FullDisk", Fault::Full, ENOSPC},
    {"FullDiskAWhile", Fault::FullAWhile, ENOSPC},
    {"WorkDoneThenFailed", Fault::Lie, EIO},
    {"BrokenPath", Fault::Broken, EIO},
    {"Allocation", Fault::Allocation, 0},
    {"AllocationsFromOn", Fault::AllocationsOn, 0},
};

struct SweepParam {
  WorldKind world;
  SweepCase sweep;
  friend void PrintTo(const SweepParam& p, std::ostream* os) { *os << name_of(p.world) << p.sweep.name; }
};

std::vector<SweepParam> all_sweeps() {
  std::vector<SweepParam> out;
  for (const WorldCase& w : kWorlds)
    for (const SweepCase& c : kSweeps)
      if (w.whole_road || !Fault{c.kind}.allocation()) out.push_back(SweepParam{w.kind, c});
  return out;
}

class Sweep : public ::testing::TestWithParam<SweepParam> {};

// Every N of the scenario, for one world and one kind of fault.
TEST_P(Sweep, EveryPointOfTheRoad) {
  const SweepParam& p = GetParam();
  if (Fault{p.sweep.kind}.allocation() && !testing::own_allocator())
    GTEST_SKIP() << "the sanitizer's allocator is in use";
  World w(p.world);
  const WorldCase& c = world_case(p.world);
  Tally t = sweep(w, p.sweep.kind, p.sweep.err, fmt::format("{} {}", name_of(p.world), p.sweep.name),
                  among(c.every_n, p.sweep.name) ? UINT64_MAX
                  : c.whole_road                 ? kSampledRuns
                                                 : kSampledVariantRuns);
  std::cout << t.report();
  EXPECT_EQ(t.failed, 0u) << t.report();
  if (env_number("BRINDLEX_SWEEP_N") || env_number("BRINDLEX_SWEEP_STRIDE")) return;
  // A fault that passes meets some replacement's pass: the saver then makes
  // it durable, and its answer after the wait is swept too.
  if (p.sweep.kind == Fault::FileOnce || p.sweep.kind == Fault::Allocation) {
    EXPECT_GT(t.handed_durable, 0u) << t.report();
  }
  // The roads each world is there for are reached, set-aside copies among
  // them; a path that keeps failing at start-up sets the folder aside whole.
  auto reached = [&](Road road) { return t.roads[road] > 0; };
  EXPECT_EQ(roads_missing(c, reached), "") << t.report();
  if (among(c.refused_by, p.sweep.name)) {
    EXPECT_TRUE(reached(FolderAsideRefused)) << t.report();
  }
  if (p.sweep.kind == Fault::Broken && !w.legacy_only()) {
    EXPECT_TRUE(reached(FolderAside)) << t.report();
  }
  // A disk filled up gets room again from upkeep alone.
  if (p.sweep.kind == Fault::Full) {
    EXPECT_TRUE(reached(FullFreed)) << t.report();
  }
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, Sweep, ::testing::ValuesIn(all_sweeps()),
                         [](const ::testing::TestParamInfo<SweepParam>& info) {
                           return std::string(name_of(info.param.world)) + info.param.sweep.name;
                         });

}  // namespace
}  // namespace brindlex
