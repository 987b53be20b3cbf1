// The saving road, swept. One scenario runs again and again: a saved build
// whose current generation ends a long chain of deltas; start-up and load;
// edits; a compaction that publishes a full generation; the deletion of the
// old generations; a replacement by a new build and by an opened file; more
// edits; a restart. Each run fails one thing: the N-th file-system call
// once (a transient error) or from N on (a dead disk), with EIO and with
// ENOSPC, or the N-th allocation of the road. N goes over every call (every
// allocation) the scenario makes without faults. Then the build starts
// again on a healthy disk, and the invariant must have held throughout:
//  - every change answered durable (an edit's 200, a replacement's 200, and
//    the saved build the scenario starts from), unless a later replacement
//    answered 200, is found in the build loaded or in a set-aside copy
//    ("autosave.corrupt…") that loads whole as an autosave of its own: on
//    the disk a power cut would leave at every answer and after every
//    stretch of the saver's work, and after the restart;
//  - an answer that said durable was true: a power cut right then keeps
//    the change;
//  - no answer said "not durable" or "failed" for a change that went
//    through: an edit or a replacement not answered 200 that a power cut
//    right then keeps, a replacement answered as failed (409, 500) whose
//    build stays open or is what the restart loads;
//  - once upkeep has nothing left to do after the restart, no leftover is
//    in the folder: no "deleting-…", no "compacting", no generation without
//    "meta.bin", and no complete generation off the current chain; nor,
//    unless the disk is dead, once the saver sleeps before the restart.
// And once everything is saved, the autosave-failure notice is gone.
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
// Environment, for a failure to be looked at: BRINDLEX_SWEEP_N=n runs only
// N = n, in this process, and prints its story; BRINDLEX_SWEEP_STRIDE=k
// tries every k-th N (under a sanitizer a stride is chosen so that a sweep
// makes about kSampledRuns runs).
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "app.h"
#include "app_fixture.h"
#include "autosave.h"
#include "formats/formats.h"
#include "sim_fs.h"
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
constexpr std::string_view kStone = "minecraft:stone";

// The saver's wakes a request may wait for before the front end answers
// (a failing save answers at its second failure, which the first back-off
// of 25 ms brings within 14 wakes; the real wait is minutes, with retries
// 25 ms to 2 s apart), between two requests, and while the saver is left to
// finish its work.
constexpr int kAnswerWakes = 32;
constexpr int kWakesBetween = 1;
constexpr int kWakesIdle = 64;
constexpr int kCheckWakes = 4096;
// The test thread is the saver here: a wait on the gate only looks.
constexpr std::chrono::milliseconds kNoWait{0};

// Under a sanitizer the runs are slower: about this many per sweep.
constexpr uint64_t kSampledRuns = 150;

bool sanitized() { return !testing::own_allocator(); }

std::optional<uint64_t> env_number(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return std::nullopt;
  return std::strtoull(text, nullptr, 10);
}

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
  int status = 0;  // 200 durable; 503 not durable yet; 409 or 500 failed
  bool replacement = false;
};

// An answer that says the change did not happen. 503 says only that it is
// not durable yet: either outcome may follow it.
bool said_failed(int status) { return status != 200 && status != 503; }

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

// The world every run starts from: the data folder (real, for the folder
// lock) and the disk holding the saved build, whose current generation ends
// a chain of 12 (a full generation and 11 deltas, one of which empties a
// chunk).
struct World {
  test::TempDir tmp;
  Path data = tmp.path();
  Path root = data / "autosave";
  SimFs disk;
  Change base;                  // the saved build, as it must come back
  std::vector<uint8_t> opened;  // the file the replacement opens
  std::vector<std::pair<Pos, std::string>> opened_cells;
  AutosaveOptions options;  // the App's: compaction from 14, slices by counts

  World() {
    base.what = "the saved build";
    base.lineage = kBaseName;
    base.status = 200;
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
    for (int i = 0; i < 11; ++i) {
      if (i == 2) {
        put(Pos{66, 2, 2}, "minecraft:dirt");  // a chunk of its own...
      } else if (i == 6) {
        put(Pos{66, 2, 2}, nullptr);  // ...emptied again: "removed.txt"
      } else {
        put(Pos{(i % 4) * 16 + 3 + i, 2, (i % 2) * 16 + 4}, ids[i % 3]);
      }
      EXPECT_TRUE(store->save(v).ok());
    }
    v.store.for_each_cell([&](Pos p, uint32_t id, const NbtCompound*) {
      base.cells.emplace_back(p, v.store.palette()[id].palette_string());
    });
    base.cells.emplace_back(Pos{66, 2, 2}, "");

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
};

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

// The fault of one run.
struct Fault {
  enum Kind { None, FileOnce, FileForGood, Allocation } kind = None;
  int err = EIO;
  uint64_t n = 0;  // 1-based
  std::string name() const {
    const char* e = err == ENOSPC ? "ENOSPC" : "EIO";
    switch (kind) {
      case FileOnce:
        return fmt::format("call {} fails once with {}", n, e);
      case FileForGood:
        return fmt::format("calls from {} on fail with {}", n, e);
      case Allocation:
        return fmt::format("allocation {} fails", n);
      default:
        return "no fault";
    }
  }
};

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
};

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
    uint64_t start = fs_->ops();
    if (fault_.kind == Fault::FileOnce || fault_.kind == Fault::FileForGood) {
      fs_->fail_with(fault_.err);
      if (fault_.kind == Fault::FileOnce) {
        fs_->fail_at(start + fault_.n - 1);
      } else {
        fs_->fail_from(start + fault_.n - 1);
      }
    }
    {
      std::optional<AllocFault> alloc;
      if (fault_.kind == Fault::Allocation) alloc.emplace(fault_.n - 1);
      if (!alloc && !sanitized()) alloc.emplace();  // only to count
      AllocCounting bookkeeping(false);             // only the road counts
      scenario();
      if (alloc) {
        out_.allocations = alloc->count();
        if (fault_.kind == Fault::Allocation) out_.fired = alloc->fired();
      }
    }
    out_.calls = fs_->ops() - start;
    if (auto f = fs_->first_fault()) {
      out_.fired = true;
      out_.fired_at = fmt::format("call {}: {}", f->op - start + 1, shorten(f->text));
    }
    fs_->clear_faults();
    check();
    return std::move(out_);
  }

 private:
  // ---- The scenario ------------------------------------------------------

  void scenario() {
    if (!start()) return;  // the process died at start-up
    int cell = 0;
    for (int i = 0; i < 4; ++i) edit(Pos{2 + cell++, 5, 2});
    settle(kWakesIdle);
    note_compaction();
    // The front end reads the body before the replacement's road begins.
    JsonBody new_body(fmt::format(R"({{"x":32,"y":16,"z":16,"name":"{}"}})", kNewName));
    replace("new build", std::string(kNewName), {}, [&](App& a) { return a.begin_new(new_body); });
    replace("opened file", std::string(kOpenName), w_.opened_cells, [&](App& a) {
      std::string_view body(reinterpret_cast<const char*>(w_.opened.data()), w_.opened.size());
      return a.begin_open(fmt::format("name={}.nbt", kOpenName), body);
    });
    for (int i = 0; i < 3; ++i) edit(Pos{2 + cell++, 7, 3});
    // Once the saver sleeps, whatever it has not taken away stays until the
    // next start (unless the disk is dead: then nothing can go).
    if (settle(kWakesIdle) && fault_.kind != Fault::FileForGood) leftovers("until the next start");
    {
      std::lock_guard<std::mutex> guard(app_->lock);
      const App& app = app_->app;
      if (!app.has_unsaved_changes() && app.warning &&
          app.warning->find(kSaveFailureNotice) != std::string::npos)
        fail("failure notice stays",
             fmt::format("everything is saved, and the warning says: {}", *app.warning));
    }
    stop();
    // The restart, on the same disk, faults and all.
    if (start()) settle(kWakesIdle);
    stop();
  }

  // The road under test: its allocations are the ones an allocation sweep
  // fails.
  template <class F>
  auto road(F&& f) {
    return counting(true, std::forward<F>(f));
  }

  // A server start on the disk: persistence on, the restore, the App shared
  // (which runs a first slice of upkeep). False when it threw: the process
  // died.
  bool start() {
    std::optional<std::string> died;
    {
      App a = test::test_app(w_.data);
      a.autosave_options = w_.options;
      a.restore_retry_pause = std::chrono::milliseconds(0);
      {
        std::lock_guard<std::mutex> guard(a.saver->lock);
        a.saver->manual = true;
      }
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
    saver_.emplace(app_);
    if (app_->app.warning) say(fmt::format("started with the warning: {}", *app_->app.warning));
    return true;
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

  // The saver takes up to `wakes` wakes; then what was answered must
  // still survive a power cut.
  // Whether the saver went to sleep.
  bool settle(int wakes) {
    bool idle = false;
    for (int i = 0; i < wakes && !idle; ++i) idle = !road([&] { return saver_->wake(); });
    check_owed(durable_builds(),
               fmt::format("a power cut after the saver's work ({} answers in)", changes_.size()));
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
      if (!road([&] { return saver_->wake(); })) return {d, wakes};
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
    auto [d, wakes] = await_durable(gate, epoch, *sequence);
    c.status = d == Durability::Durable ? 200 : d == Durability::Replaced ? 409 : 503;
    say(fmt::format("{} on \"{}\": {} ({} after {} wakes)", c.what, c.lineage, c.status, name_of(d), wakes));
    changes_.push_back(std::move(c));
    judge_answer(changes_.back());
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
    auto ended = road([&] { return replacement_road(app_, [&](App& a) { return begin(a); }); });
    HttpResponse reply;
    if (auto* handed = std::get_if<HandedOver>(&ended)) {
      // Handed over to the saver: the request waits as an edit does, for
      // the saver's wakes, and is answered then.
      auto [d, wakes] = await_durable(handed->gate, handed->epoch, handed->revision);
      reply = road([&] { return handed_over_answer(app_, *handed, kNoWait); });
      say(fmt::format("{}: handed over to the saver, {} after {} wakes", c.what, name_of(d), wakes));
      ++out_.handed;
      if (reply.status == 200) ++out_.handed_durable;
    } else {
      reply = std::move(std::get<HttpResponse>(ended));
    }
    c.status = reply.status;
    say(fmt::format("{}: {} {}", c.what, c.status, c.status == 200 ? "" : reply.body));
    // A replacement starts without a warning, and a durable one has no
    // failure left to tell of.
    if (c.status == 200) {
      JsonValue warning = test::body_of(reply)["warning"];
      if (!warning.is_null()) {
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
    changes_.push_back(std::move(c));
    judge_answer(changes_.back());
    settle(kWakesBetween);
  }

  // The builds a restart would find on `disk`: the autosave's (when
  // `loaded` is not given: as load_latest gives it), and every set-aside
  // copy that loads whole. Opened on a copy, so nothing changes on `disk`.
  struct Found {
    std::optional<Volume> main;
    std::vector<std::pair<std::string, Volume>> aside;
    std::vector<std::string> broken;  // set-aside copies that do not load whole
    std::string text;                 // what was found, for the reports
  };
  Found builds_on(SimFs& disk, const Volume* loaded) {
    Found out;
    std::unique_ptr<SimFs> copy = disk.clone();
    if (loaded) {
      out.main = *loaded;
    } else if (auto store = Autosave::open(*copy, w_.root)) {
      if (auto got = store->load_latest()) out.main = std::move(got->volume);
    }
    out.text = out.main ? describe(*out.main) : "no build";
    if (auto listed = copy->list(w_.data, false)) {
      for (const DirEntry& e : *listed) {
        if (!e.name.starts_with("autosave.corrupt")) continue;
        Result<LoadedAutosave> got = CoreError::msg("not loaded");
        if (auto store = Autosave::open(*copy, w_.data / e.name)) {
          got = store->load_latest();
        } else {
          got = std::move(store).error();
        }
        if (got && got->notices.empty()) {
          out.text += fmt::format("; {} holds {}", e.name, describe(got->volume));
          out.aside.emplace_back(e.name, std::move(got->volume));
        } else {
          out.broken.push_back(
              fmt::format("{}: {}", e.name,
                          got ? fmt::format("notices: {}", got->notices.front()) : got.error().display()));
        }
      }
    }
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
    if (!replaced) out.push_back(&w_.base);
    for (size_t i = from; i < changes_.size(); ++i)
      if (changes_[i].status == 200) out.push_back(&changes_[i]);
    return out;
  }

  // Every owed change is in `f`; `when` says at which point of the
  // scenario. A loss is reported once.
  void check_owed(const Found& f, const std::string& when) {
    for (const Change* c : owed(f)) {
      if (found_in(f, *c) || !lost_.insert(c->what).second) continue;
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
    if (c.status != 200 && kept) {
      fail(c.replacement ? "failed replacement already durable" : "durable edit answered 503",
           fmt::format("{} answered {}, but a power cut then already finds it", c.what, c.status));
    }
    check_owed(f, fmt::format("a power cut at the answer to {}", c.what));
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
    for (const std::string& broken : f.broken) fail("set-aside copy does not load whole", broken);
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
    std::unique_ptr<SimFs> copy = fs_->clone();
    std::set<uint64_t> chain;
    if (auto current = copy->get(w_.root / "current")) {
      for (uint64_t g = std::stoull(*current); chain.insert(g).second;) {
        auto parent = copy->get(generation_dir(w_.root, g) / "parent");
        if (!parent) break;
        g = std::stoull(*parent);
      }
    }
    auto listed = copy->list(w_.root, false);
    if (!listed) return;
    std::vector<std::string> left, off_chain;
    for (const DirEntry& e : *listed) {
      auto id = generation_id(e.name);
      if (e.name.starts_with("deleting-") || e.name == "compacting") {
        left.push_back(e.name);
      } else if (id && !copy->exists(w_.root / e.name / "meta.bin")) {
        left.push_back(e.name + " (incomplete)");
      } else if (id && !chain.count(*id)) {
        off_chain.push_back(e.name);
      }
    }
    if (!left.empty()) fail("leftover " + when, fmt::format("{}", fmt::join(left, ", ")));
    if (!off_chain.empty()) {
      fail("old generation left " + when,
           fmt::format("{} (current chain: {})", fmt::join(off_chain, ", "), fmt::join(chain, " ")));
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
  std::optional<Saver> saver_;
  std::vector<Change> changes_;
  std::set<std::string> lost_;  // owed changes already reported lost
  int edits_ = 0;
  Outcome out_;
};

Outcome run_once(World& w, Fault fault, bool tell = false) { return Run(w, fault, tell).go(); }

// The tally of one sweep: per class of failure, how many runs, and the
// first of them.
struct Tally {
  std::string sweep;
  uint64_t swept = 0;  // the N the scenario reaches
  uint64_t step = 1;   // between two N tried
  uint64_t tried = 0;  // runs
  uint64_t failed = 0;
  uint64_t handed = 0;          // replacements handed over to the saver, in all runs
  uint64_t handed_durable = 0;  // of them, answered 200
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
    if (o.failures.empty()) return;
    ++failed;
    std::set<std::string> seen;
    for (const Failure& x : o.failures) {
      if (!seen.insert(x.kind).second) continue;
      Class& c = classes[x.kind];
      bool starts_range = c.ns.empty() || f.n != c.ns.back() + step;
      c.ns.push_back(f.n);
      if (starts_range && c.examples.size() < kExamples) {
        c.examples.push_back(
            fmt::format("{}{}: {}", f.name(), o.fired_at.empty() ? "" : " (" + o.fired_at + ")", x.detail));
      }
    }
  }

  std::string report() const {
    std::string out = fmt::format(
        "{}: {} N swept, {} runs, {} broke the invariant; {} replacements handed over to the saver, {} of "
        "them answered 200\n",
        sweep, swept, tried, failed, handed, handed_durable);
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

// The distance between two N tried out of 1..count: 1, or what the
// environment asks for, or under a sanitizer what gives about kSampledRuns
// runs.
uint64_t stride(uint64_t count) {
  uint64_t k = env_number("BRINDLEX_SWEEP_STRIDE").value_or(sanitized() ? count / kSampledRuns : 1);
  return std::max<uint64_t>(1, k);
}

// The N to try: every stride-th from 1, or the one asked for.
std::vector<uint64_t> points(uint64_t count) {
  if (auto only = env_number("BRINDLEX_SWEEP_N")) return {*only};
  std::vector<uint64_t> out;
  for (uint64_t n = 1; n <= count; n += stride(count)) out.push_back(n);
  return out;
}

void print_story(const Fault& f, const Outcome& o) {
  std::cout << f.name() << (o.fired_at.empty() ? "" : " (" + o.fired_at + ")") << "\n";
  for (const std::string& line : o.story) std::cout << "  " << line << "\n";
}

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
  put_text(out, o.fired_at);
  put_text(out, std::to_string(o.handed));
  put_text(out, std::to_string(o.handed_durable));
  put_text(out, std::to_string(o.failures.size()));
  for (const Failure& f : o.failures) {
    put_text(out, f.kind);
    put_text(out, f.detail);
  }
  return out;
}

bool decode(std::string_view& in, Outcome& o) {
  std::string fired, handed, handed_durable, count;
  if (!get_text(in, fired) || !get_text(in, o.fired_at) || !get_text(in, handed) ||
      !get_text(in, handed_durable) || !get_text(in, count))
    return false;
  o.fired = fired == "1";
  o.handed = std::strtoull(handed.c_str(), nullptr, 10);
  o.handed_durable = std::strtoull(handed_durable.c_str(), nullptr, 10);
  o.failures.resize(std::strtoull(count.c_str(), nullptr, 10));
  for (Failure& f : o.failures)
    if (!get_text(in, f.kind) || !get_text(in, f.detail)) return false;
  return true;
}

// Runs the faults in child processes, one after the other, so that a fault
// that ends the process (std::terminate when a destructor's allocation
// fails, a crash) is counted as such and the sweep goes on with the next.
void run_in_children(World& w, const std::vector<Fault>& faults,
                     const std::function<void(const Fault&, const Outcome&)>& add) {
  size_t next = 0;
  while (next < faults.size()) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::cout.flush();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // What the runtime says when the process ends ("terminate called…")
      // is reported as the class "process ended" instead.
      if (int null = ::open("/dev/null", O_WRONLY); null >= 0) ::dup2(null, 2);
      for (size_t i = next; i < faults.size(); ++i) {
        std::string record = encode(run_once(w, faults[i]));
        for (size_t done = 0; done < record.size();) {
          ssize_t n = ::write(fds[1], record.data() + done, record.size() - done);
          if (n <= 0) ::_exit(3);
          done += size_t(n);
        }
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
    for (Outcome o; next < faults.size() && decode(in, o); o = Outcome{}) add(faults[next++], o);
    bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!clean && next < faults.size()) {
      Outcome dead;
      dead.fired = true;
      dead.failures.push_back(
          Failure{"process ended", WIFSIGNALED(status) ? fmt::format("killed by signal {}", WTERMSIG(status))
                                                       : fmt::format("exit status {}", WEXITSTATUS(status))});
      add(faults[next++], dead);
    }
    ASSERT_TRUE(next > before) << "a child process reported nothing";
  }
}

// Sweeps `kind` over every N the scenario reaches without faults. With the
// test's own allocator (no sanitizer) each run is made in a child process.
Tally sweep(World& w, Fault::Kind kind, int err, const std::string& label) {
  Tally t;
  t.sweep = label;
  // The first run also makes what the process keeps (allocated once): the
  // second counts what every run makes.
  run_once(w, Fault{});
  Outcome clean = run_once(w, Fault{});
  t.swept = kind == Fault::Allocation ? clean.allocations : clean.calls;
  t.step = stride(t.swept);
  std::vector<Fault> faults;
  for (uint64_t n : points(t.swept)) faults.push_back(Fault{kind, err, n});
  if (env_number("BRINDLEX_SWEEP_N")) {
    for (const Fault& f : faults) {
      Outcome o = run_once(w, f, /*tell=*/true);
      print_story(f, o);
      t.add(f, o);
    }
  } else if (sanitized()) {
    for (const Fault& f : faults) t.add(f, run_once(w, f));
  } else {
    run_in_children(w, faults, [&](const Fault& f, const Outcome& o) { t.add(f, o); });
  }
  return t;
}

// ---- The tests -----------------------------------------------------------------

// Some replacement of the sweep was handed over to the saver and answered
// 200 once the saver had made it durable, so that answer was swept. Not
// when the environment narrows the sweep to some N.
void expect_durable_hand_over(const Tally& t) {
  if (env_number("BRINDLEX_SWEEP_N") || env_number("BRINDLEX_SWEEP_STRIDE")) return;
  EXPECT_GT(t.handed_durable, 0u) << t.report();
}

// Without a fault the scenario does what it says and keeps the invariant;
// else the sweep would measure nothing.
TEST(FaultSweep, TheScenarioWithoutFaultsKeepsTheInvariant) {
  World w;
  Outcome o = run_once(w, Fault{}, /*tell=*/true);
  std::string story;
  for (const std::string& line : o.story) story += "  " + line + "\n";
  EXPECT_TRUE(o.failures.empty()) << story;
  EXPECT_TRUE(o.compacted) << "no full generation was published by upkeep\n" << story;
  EXPECT_TRUE(o.chain_deleted) << "the old chain was not deleted\n" << story;
  EXPECT_GT(o.calls, 300u);
  // Deterministic: the same calls again (the first run also made what the
  // process keeps from then on).
  Outcome second = run_once(w, Fault{});
  Outcome third = run_once(w, Fault{});
  EXPECT_EQ(second.calls, o.calls);
  EXPECT_EQ(third.calls, o.calls);
  EXPECT_EQ(third.allocations, second.allocations);
  std::cout << "scenario: " << o.calls << " file-system calls, " << o.allocations
            << " allocations of the road\n";
}

struct FileSweep {
  const char* name;
  Fault::Kind kind;
  int err;
  friend void PrintTo(const FileSweep& s, std::ostream* os) { *os << s.name; }
};

class FileFaultSweep : public ::testing::TestWithParam<FileSweep> {};

TEST_P(FileFaultSweep, EveryCallOfTheSavingRoad) {
  World w;
  const FileSweep& p = GetParam();
  Tally t = sweep(w, p.kind, p.err, p.name);
  if (t.failed == 0) std::cout << t.report();
  EXPECT_EQ(t.failed, 0u) << t.report();
  // A fault that passes meets some replacement's pass: the saver then makes
  // it durable, and its answer after the wait is swept too.
  if (p.kind == Fault::FileOnce) expect_durable_hand_over(t);
}

INSTANTIATE_TEST_SUITE_P(FaultSweep, FileFaultSweep,
                         ::testing::Values(FileSweep{"OnceEIO", Fault::FileOnce, EIO},
                                           FileSweep{"OnceENOSPC", Fault::FileOnce, ENOSPC},
                                           FileSweep{"ForGoodEIO", Fault::FileForGood, EIO},
                                           FileSweep{"ForGoodENOSPC", Fault::FileForGood, ENOSPC}),
                         [](const ::testing::TestParamInfo<FileSweep>& info) { return info.param.name; });

TEST(FaultSweep, EveryAllocationOfTheSavingRoad) {
  if (sanitized()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  World w;
  Tally t = sweep(w, Fault::Allocation, 0, "Allocation");
  if (t.failed == 0) std::cout << t.report();
  EXPECT_EQ(t.failed, 0u) << t.report();
  expect_durable_hand_over(t);
}

}  // namespace
}  // namespace brindlex
