#include "saver.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "alloc_fault.h"
#include "app.h"
#include "app_fixture.h"

namespace brindlex {
namespace {

using std::chrono::milliseconds;
using test::edit;
using test::kTestWait;
using test::place;
using test::Published;
using test::TempDir;

// The real disk with failures and pauses switched on by the test. Failures
// are real ones of the file layer: the call is pointed at a path that cannot
// work.
class FaultFs : public ForwardingFs {
 public:
  using WriteResult =
      decltype(std::declval<FileSystem&>().write_file(Path(), std::span<const uint8_t>(), false));
  using RenameResult = decltype(std::declval<FileSystem&>().rename(Path(), Path()));

  explicit FaultFs(const Path& scratch)
      : ForwardingFs(posix_fs()), nowhere_(scratch / "missing" / "nowhere") {}

  std::atomic<bool> fail_writes{false};   // every file write fails
  std::atomic<bool> fail_publish{false};  // making a generation current fails
  std::atomic<int> writes_to_fail{0};     // so many next file writes fail
  std::atomic<int> publishes_to_fail{0};  // so many next publishes fail
  std::atomic<int> failed{0};             // failures made by the counts above

  // While held, file writes wait (the saver stands still inside a prepare).
  void hold() {
    std::lock_guard<std::mutex> g(m_);
    held_ = true;
    entered_ = false;
  }
  void release() {
    std::lock_guard<std::mutex> g(m_);
    held_ = false;
    cv_.notify_all();
  }
  // Waits until a write is waiting in hold().
  bool wait_entered() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kTestWait, [&] { return entered_; });
  }

  WriteResult write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    {
      std::unique_lock<std::mutex> l(m_);
      if (held_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(l, [&] { return !held_; });
      }
    }
    bool fail = fail_writes || counted(writes_to_fail);
    return ForwardingFs::write_file(fail ? nowhere_ : p, b, flush);
  }
  std::atomic<int> publishes_refused{0};  // publishes failed by fail_publish
  // Disarmed when a generation is made current: memory is back then.
  std::atomic<testing::AllocFault*> disarm_at_publish{nullptr};

  RenameResult rename(const Path& from, const Path& to) override {
    if (to.filename() == "current") {
      if (testing::AllocFault* fault = disarm_at_publish.exchange(nullptr)) fault->disarm();
    }
    bool fail = to.filename() == "current" && (fail_publish || counted(publishes_to_fail));
    if (fail && fail_publish) publishes_refused.fetch_add(1);
    return ForwardingFs::rename(from, fail ? nowhere_ : to);
  }

 private:
  bool counted(std::atomic<int>& left) {
    for (int n = left.load(); n > 0;) {
      if (left.compare_exchange_weak(n, n - 1)) {
        failed.fetch_add(1);
        return true;
      }
    }
    return false;
  }

  const Path nowhere_;
  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  bool entered_ = false;
};

// An App with the autosave on, dropped (and its saver awaited) before the
// file system and the folder go.
struct Saving {
  TempDir tmp;
  FaultFs fs{tmp.path()};
  AppRef app = test::saving_app(tmp.path(), fs);
  ~Saving() {
    if (app) test::drop_app(app);
  }
  App& locked_app() { return app->app; }
};

JsonValue place_args(int x) { return JsonValue::object({{"x", x}, {"y", 0}, {"z", 0}, {"id", "stone"}}); }

// The i-th of a run of distinct cells inside a 16 x 16 x 16 build.
Pos cell(int i) { return Pos{i % 16, (i / 16) % 16, i / 256}; }

TEST(Saver, PersistenceOffSavesNothing) {
  TempDir tmp;
  AppRef shared = share_app(test::test_app(tmp.path()));
  Published p = edit(*shared, place(1, 1, 1));
  EXPECT_EQ(p.reply.status, 200);
  EXPECT_FALSE(p.sequence);
  std::lock_guard<std::mutex> lock(shared->lock);
  EXPECT_FALSE(shared->app.saver_started);
  auto queued = shared->app.queue_publish();
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(queued));
  EXPECT_EQ(std::get<HttpResponse>(queued).status, 200);
  EXPECT_FALSE(shared->app.replacing);
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(Saver, EditsBecomeDurableAndReload) {
  Saving s;
  for (int i = 0; i < 5; ++i) {
    Published p = edit(*s.app, place(i, 0, 0));
    ASSERT_EQ(p.reply.status, 200);
    ASSERT_EQ(p.sequence, uint64_t(i + 1));
    EXPECT_EQ(p.durability, Durability::Durable);
  }
  // A legacy single-file save that this build was not read from stays.
  std::ofstream(s.tmp.path() / "autosave.nbt") << "old";
  EXPECT_EQ(edit(*s.app, place(5, 0, 0)).durability, Durability::Durable);
  EXPECT_TRUE(std::filesystem::exists(s.tmp.path() / "autosave.nbt"));
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    EXPECT_TRUE(s.app->app.saver_started);
    EXPECT_FALSE(s.app->app.has_unsaved_changes());
  }
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->store.count(), 6u);
  EXPECT_EQ(loaded->get({5, 0, 0})->state.id, "minecraft:stone");
}

// A crash at any moment restores exactly the last durable revision: every
// edit adds one block, so revision r holds the first r blocks.
TEST(Saver, CrashRestoresTheLastDurableRevision) {
  Saving s;
  SaveGate gate;
  for (int i = 0; i < 40; ++i) {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    Pos p = cell(i);
    ASSERT_EQ(app.edit(place(p.x, p.y, p.z)).status, 200);
    gate = app.save_gate();
  }
  std::shared_ptr<SaverSignal> signal = s.app->app.saver;
  s.app.reset();  // no final save: whatever the saver had published stays
  ASSERT_TRUE(wait_saver_stopped(*signal, kTestWait));
  uint64_t durable = gate.published() ? gate.durable_revision() : 0;
  auto loaded = test::reload(s.tmp.path());
  if (durable == 0) {
    EXPECT_FALSE(loaded.ok());
    return;
  }
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->store.count(), durable);
  for (uint64_t i = 0; i < durable; ++i) EXPECT_TRUE(loaded->get(cell(int(i))).has_value()) << i;
}

// Changes that touch no chunk: an enlarging resize, and its undo.
TEST(Saver, MetadataOnlyChangesAreSaved) {
  Saving s;
  ASSERT_EQ(edit(*s.app, place(1, 1, 1)).durability, Durability::Durable);
  auto resize = [&](Pos size) {
    return test::publish(
        *s.app,
        [&](App& app) {
          auto removed = app.document.resize(size);
          EXPECT_TRUE(removed.ok());
          EXPECT_TRUE(app.document.volume.store.dirty().empty());
          app.autosave();
          return HttpResponse::json(200, app.document_json());
        },
        kTestWait);
  };
  EXPECT_EQ(resize(Pos{40, 16, 16}).durability, Durability::Durable);
  auto loaded = test::peek_saved(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size, (Pos{40, 16, 16}));
  EXPECT_EQ(test::publish(
                *s.app, [](App& app) { return app.undo(); }, kTestWait)
                .durability,
            Durability::Durable);
  loaded = test::peek_saved(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size, (Pos{16, 16, 16}));
  EXPECT_EQ(loaded->store.count(), 1u);
}

// A replacement that could not be written leaves a new epoch behind; it must
// still reach the disk, or the old build would come back at restart.
TEST(Saver, NewEpochIsUnsavedUntilPublished) {
  Saving s;
  ASSERT_EQ(edit(*s.app, place(1, 1, 1)).durability, Durability::Durable);
  uint64_t epoch;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    app.start_epoch();
    app.document = Document(Pos{20, 20, 20});
    epoch = app.epoch;
    EXPECT_TRUE(app.has_unsaved_changes());  // an empty build: no dirty chunk
    app.wake_dirty();
  }
  EXPECT_EQ(s.app->app.save_gate().wait_durable(epoch, 0, kTestWait), Durability::Durable);
  auto loaded = test::peek_saved(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size, (Pos{20, 20, 20}));
  EXPECT_EQ(loaded->store.count(), 0u);
}

TEST(Saver, ThirtyTwoThreadsAllBecomeDurable) {
  Saving s;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    ASSERT_TRUE(s.app->app.document.resize(Pos{64, 16, 64}).ok());
  }
  constexpr int kThreads = 32, kEach = 8;
  std::atomic<int> durable{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Published p = edit(*s.app, place(t, i, t % 7));
        if (p.reply.status == 200 && p.durability == Durability::Durable) ++durable;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(durable.load(), kThreads * kEach);
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->store.count(), uint64_t(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(loaded->get({t, i, t % 7}).has_value());
}

// Judging a snapshot: epoch changed, replacing, serial changed, write failed,
// publish failed, success; each with what happens to the keys and the notice.
// No saver thread runs here: nothing calls autosave().
class Judging : public ::testing::Test {
 protected:
  Saving s;
  App& a = s.app->app;
  // A one-block edit, then a snapshot of it.
  PendingSave snapshot(int x) {
    std::lock_guard<std::mutex> lock(s.app->lock);
    EXPECT_TRUE(a.apply_edit("place", place_args(x)).ok());
    PendingSave p = a.snapshot_save();
    EXPECT_TRUE(a.document.volume.store.dirty().empty());
    return p;
  }
  size_t dirty_count() {
    std::lock_guard<std::mutex> lock(s.app->lock);
    return a.document.volume.store.dirty().size();
  }
  App::SaverVerdict judge(PendingSave& p, const Result<uint64_t>& written) {
    std::lock_guard<std::mutex> lock(s.app->lock);
    return a.judge_saver_snapshot(p, written);
  }
  bool generation_exists(uint64_t id) {
    return std::filesystem::exists(generation_dir(s.tmp.path() / "autosave", id));
  }
};

TEST_F(Judging, Order) {
  // Success.
  PendingSave p = snapshot(0);
  auto written = write_pending(p);
  ASSERT_TRUE(written.ok());
  auto v = judge(p, written);
  EXPECT_EQ(v.outcome, SaveOutcome::Done);
  EXPECT_EQ(v.publish, *written);
  EXPECT_FALSE(v.discard);
  EXPECT_EQ(a.gate.durable_revision(), 0u);  // not before the publish
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::Done);
  EXPECT_EQ(a.gate.durable_revision(), 1u);

  // Success with an edit after the snapshot: more to do.
  p = snapshot(1);
  written = write_pending(p);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    ASSERT_TRUE(a.apply_edit("place", place_args(2)).ok());
  }
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::More);
  EXPECT_EQ(a.gate.durable_revision(), 2u);

  // Write failed: keys back, notice.
  p = snapshot(3);
  EXPECT_EQ(dirty_count(), 0u);
  v = judge(p, CoreError::io("disk full"));
  EXPECT_EQ(v.outcome, SaveOutcome::Failed);
  EXPECT_FALSE(v.publish || v.discard);
  EXPECT_EQ(dirty_count(), 1u);
  EXPECT_EQ(a.warning, std::string(kSaveFailureNotice));

  // Publish failed: discarded, keys back, notice stays.
  p = snapshot(4);
  written = write_pending(p);
  ASSERT_TRUE(written.ok());
  s.fs.fail_publish = true;
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::Failed);
  s.fs.fail_publish = false;
  EXPECT_EQ(dirty_count(), 1u);
  EXPECT_FALSE(generation_exists(*written));
  EXPECT_EQ(a.gate.durable_revision(), 2u);
  EXPECT_EQ(a.warning, std::string(kSaveFailureNotice));

  // Serial changed (a newer snapshot was taken): discard, keys back, go on.
  p = snapshot(5);
  written = write_pending(p);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    PendingSave newer = a.snapshot_save();
  }
  v = judge(p, written);
  EXPECT_EQ(v.outcome, SaveOutcome::More);
  EXPECT_EQ(v.discard, *written);
  EXPECT_FALSE(v.publish);
  EXPECT_EQ(dirty_count(), 1u);

  // The next success clears the notice.
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    p = a.snapshot_save();
  }
  written = write_pending(p);
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::Done);
  EXPECT_FALSE(a.warning);
  EXPECT_EQ(a.gate.durable_revision(), a.document.revision());

  // Replacing: discard, keys not given back, look again later.
  p = snapshot(6);
  written = write_pending(p);
  a.replacing = true;
  v = judge(p, written);
  EXPECT_EQ(v.outcome, SaveOutcome::Replacing);
  EXPECT_EQ(v.discard, *written);
  EXPECT_EQ(dirty_count(), 0u);
  a.replacing = false;

  // Epoch changed: discard, keys dropped, done; through the whole second half
  // the generation is gone afterwards.
  p = snapshot(7);
  written = write_pending(p);
  a.start_epoch();
  v = judge(p, written);
  EXPECT_EQ(v.outcome, SaveOutcome::Done);
  EXPECT_EQ(v.discard, *written);
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::Done);
  EXPECT_FALSE(generation_exists(*written));
  EXPECT_EQ(dirty_count(), 0u);
  // A snapshot of a replaced document is not even written.
  p = snapshot(8);
  p.epoch = 0;
  EXPECT_FALSE(write_pending(p).ok());
}

// A replacement that begins after the judging and before the publish: the
// generation of the replaced document never becomes current, and nothing of
// it counts as durable in the new epoch.
TEST_F(Judging, ReplacedBetweenJudgingAndPublish) {
  PendingSave p = snapshot(0);
  auto written = write_pending(p);
  ASSERT_TRUE(written.ok());
  ASSERT_TRUE(judge(p, written).publish);
  a.start_epoch();
  EXPECT_EQ(settle_snapshot(*s.app, p, written), SaveOutcome::Done);
  EXPECT_FALSE(generation_exists(*written));
  EXPECT_FALSE(a.gate.published());
  EXPECT_FALSE(std::filesystem::exists(s.tmp.path() / "autosave" / "current"));
}

TEST_F(Judging, NothingToSaveClearsAStaleNotice) {
  PendingSave p = snapshot(0);
  ASSERT_EQ(settle_snapshot(*s.app, p, write_pending(p)), SaveOutcome::Done);
  a.note_save_failure();
  EXPECT_EQ(save_generation(*s.app), SaveOutcome::Done);
  EXPECT_FALSE(a.warning);
  EXPECT_EQ(a.save_serial, 1u);  // no snapshot, nothing written
}

double cpu_seconds() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The autosave folder turns into a file: the request waits for the attempt
// after the first failed one and is told saving fails, the notice shows, the
// saver backs off; once repaired, the change is saved and the notice goes.
TEST(Saver, UnwritableFolderWaitsWarnsAndRecovers) {
  Saving s;
  ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
  Path root = s.tmp.path() / "autosave";
  Path aside = s.tmp.path() / "autosave.aside";
  std::filesystem::rename(root, aside);
  std::ofstream(root) << "not a folder";

  Published p = edit(*s.app, place(1, 0, 0));
  EXPECT_EQ(p.reply.status, 200);
  EXPECT_EQ(p.durability, Durability::Failing);
  uint64_t steps_before = s.app->app.saver->stats.steps.load();
  double cpu_before = cpu_seconds();
  std::this_thread::sleep_for(milliseconds(1200));
  uint64_t steps = s.app->app.saver->stats.steps.load() - steps_before;
  double cpu = cpu_seconds() - cpu_before;
  EXPECT_LE(steps, 8u);  // backing off: 25, 50, 100 ... ms
  EXPECT_LT(cpu, 0.3);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    EXPECT_EQ(s.app->app.warning, std::string(kSaveFailureNotice));
    EXPECT_EQ(json_text(s.app->app.document_json()["warning"]), json_text(std::string(kSaveFailureNotice)));
    // A notice raised after it does not keep it once saving works again.
    s.app->app.note_port_move(43124, 43125);
  }

  std::filesystem::remove(root);
  std::filesystem::rename(aside, root);
  // The next attempt comes within the longest pause, without any new edit.
  uint64_t epoch = s.app->app.save_gate().epoch();
  EXPECT_TRUE(test::becomes_durable(s.app->app.save_gate(), epoch, *p.sequence));
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    EXPECT_EQ(s.app->app.warning, "Brindlex is using port 43125 because 43124 was already in use.");
  }
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->store.count(), 2u);
}

TEST(Saver, FailingPublishRetriesAndAnEditWakesItAtOnce) {
  Saving s;
  ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
  s.fs.fail_publish = true;
  EXPECT_EQ(edit(*s.app, place(1, 0, 0)).durability, Durability::Failing);
  s.fs.fail_publish = false;
  ASSERT_TRUE(test::eventually([&] {
    auto saved = test::peek_saved(s.tmp.path());
    return saved.ok() && saved->store.count() == 2;
  })) << "the saver did not retry by itself";

  // Every failure from here on pauses for an hour, so only an edit can
  // bring the next attempt within the test's wait.
  std::shared_ptr<SaverSignal> signal = s.app->app.saver;
  signal->least_backoff_ms = 3600 * 1000;
  int refused = s.fs.publishes_refused.load();
  s.fs.fail_publish = true;
  EXPECT_EQ(edit(*s.app, place(2, 0, 0), milliseconds(0)).reply.status, 200);
  ASSERT_TRUE(test::eventually([&] { return s.fs.publishes_refused.load() > refused; }));
  s.fs.fail_publish = false;
  EXPECT_EQ(edit(*s.app, place(3, 0, 0)).durability, Durability::Durable);
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->store.count(), 4u);
}

// The saver's rules with no thread, on a clock of the test's: a failed save
// is tried again after a pause that doubles from the first to the longest
// and starts again with an edit, which is saved at once; a replacement
// under way is looked at again after its short poll; once saved, only an
// edit wakes the saver.
TEST(SaverRules, FailuresBackOffAndAnEditStartsAgain) {
  using Wake = SaverRules::Wake;
  TempDir tmp;
  FaultFs fs(tmp.path());
  App made = test::test_app(tmp.path());
  {
    std::lock_guard<std::mutex> guard(made.saver->lock);
    made.saver->manual = true;  // no thread: the test takes its wakes
  }
  ASSERT_TRUE(made.open_autosave(fs).ok());
  AppRef app = share_app(std::move(made));
  SaverSignal& signal = *app->app.saver;
  SaverRules::Clock::time_point now{};
  SaverRules rules(signal, [&] { return now; });
  // Takes the wakes that are due now (upkeep among them) until an edit or
  // a retry comes, or the saver would sleep; the pause until its next wake,
  // none when only an edit wakes it.
  auto pause = [&]() -> std::optional<milliseconds> {
    for (int i = 0; i < 100; ++i) {
      SaverRules::Next next = rules.next(signal.dirty.exchange(false));
      if (next.wake == Wake::Sleep) {
        if (!next.at) return std::nullopt;
        auto waited = std::chrono::duration_cast<milliseconds>(*next.at - now);
        now = *next.at;
        return waited;
      }
      rules.take(next.wake, *app);
    }
    ADD_FAILURE() << "the saver never sleeps";
    return std::nullopt;
  };
  auto edit_now = [&](int x) {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_EQ(app->app.edit(place(x, 0, 0)).status, 200);
  };
  EXPECT_EQ(pause(), std::nullopt);  // the first slice of upkeep found nothing

  fs.fail_writes = true;
  edit_now(0);
  ASSERT_EQ(rules.next(signal.dirty.exchange(false)).wake, Wake::Edit);
  rules.take(Wake::Edit, *app);
  std::vector<milliseconds> pauses;
  for (int i = 0; i < 9; ++i) {
    std::optional<milliseconds> waited = pause();
    ASSERT_TRUE(waited);
    pauses.push_back(*waited);
    ASSERT_EQ(rules.next(signal.dirty.exchange(false)).wake, Wake::Retry);
    rules.take(Wake::Retry, *app);
  }
  EXPECT_EQ(pauses, (std::vector<milliseconds>{
                        kFailureBackoffFirst, kFailureBackoffFirst * 2, kFailureBackoffFirst * 4,
                        kFailureBackoffFirst * 8, kFailureBackoffFirst * 16, kFailureBackoffFirst * 32,
                        kFailureBackoffFirst * 64, kFailureBackoffMax, kFailureBackoffMax}));
  // An edit is not held back by the pause, and the next one is short again.
  edit_now(1);
  EXPECT_EQ(rules.next(signal.dirty.exchange(false)).wake, Wake::Edit);
  rules.take(Wake::Edit, *app);
  EXPECT_EQ(pause(), kFailureBackoffFirst);

  // A replacement under way: the saver looks again after its poll.
  fs.fail_writes = false;
  {
    std::lock_guard<std::mutex> lock(app->lock);
    app->app.replacing = true;
  }
  ASSERT_EQ(rules.next(false).wake, Wake::Retry);
  rules.take(Wake::Retry, *app);
  EXPECT_EQ(pause(), kReplacingPoll);
  {
    std::lock_guard<std::mutex> lock(app->lock);
    app->app.replacing = false;
  }
  ASSERT_EQ(rules.next(false).wake, Wake::Retry);
  rules.take(Wake::Retry, *app);
  EXPECT_EQ(pause(), std::nullopt);
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_FALSE(app->app.has_unsaved_changes());
  }
  app.reset();  // no thread holds it
  auto loaded = test::reload(tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->store.count(), 2u);
}

TEST(Saver, WithoutASharedAppTheFailureIsShown) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  ASSERT_TRUE(app.open_autosave().ok());
  ASSERT_EQ(app.edit(place(0, 0, 0)).status, 200);
  EXPECT_EQ(app.warning, std::string(kSaveFailureNotice));
  EXPECT_FALSE(app.saver_started);
}

// The last reference can be dropped while the saver holds the App: the App
// then ends on the saver thread, which must not wait for itself.
TEST(Saver, AppMayEndOnTheSaverThread) {
  Saving s;
  s.fs.hold();
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    ASSERT_EQ(s.app->app.edit(place(0, 0, 0)).status, 200);
  }
  ASSERT_TRUE(s.fs.wait_entered());  // the saver is inside its write, holding the App
  std::weak_ptr<SharedApp> weak = s.app;
  std::shared_ptr<SaverSignal> signal = s.app->app.saver;
  s.app.reset();
  EXPECT_FALSE(weak.expired());
  s.fs.release();
  EXPECT_TRUE(wait_saver_stopped(*signal, kTestWait));
  EXPECT_TRUE(weak.expired());
}

// A replacement that starts while the saver is writing: the saver's
// generation is discarded, the replacement's becomes current.
TEST(Saver, ReplacementWinsOverTheSaversWrite) {
  Saving s;
  ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
  s.fs.hold();
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    ASSERT_EQ(s.app->app.edit(place(1, 0, 0)).status, 200);
  }
  ASSERT_TRUE(s.fs.wait_entered());
  ReplaceStep step;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    app.start_epoch();
    app.document = Document(Pos{24, 16, 16});
    ASSERT_TRUE(app.apply_edit("place", place_args(7)).ok());
    step = app.queue_publish();
    ASSERT_TRUE(std::holds_alternative<PendingSave>(step));
    EXPECT_TRUE(app.replacing);
  }
  std::thread writer([&] {
    PendingSave& pending = std::get<PendingSave>(step);
    auto written = write_pending(pending);  // waits for the saver's write
    std::lock_guard<std::mutex> lock(s.app->lock);
    step = s.app->app.take_publish(std::move(pending), std::move(written));
  });
  std::this_thread::sleep_for(milliseconds(50));
  s.fs.release();
  writer.join();
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(step));
  EXPECT_EQ(std::get<HttpResponse>(step).status, 200);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    EXPECT_FALSE(s.app->app.replacing);
    EXPECT_FALSE(s.app->app.gate.barrier());
    EXPECT_EQ(s.app->app.gate.durable_revision(), 1u);
  }
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->size, (Pos{24, 16, 16}));
  EXPECT_EQ(loaded->store.count(), 1u);
  EXPECT_TRUE(loaded->get({7, 0, 0}).has_value());
}

// A replacement only switches the pointer under the App lock: the old
// build's files are still on disk (taken out of the loader's sight) when its
// publish returns, and the saver deletes them afterwards.
TEST(Saver, AReplacementLeavesTheOldFilesToTheSaver) {
  Saving s;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    app.document = Document(Pos{64, 16, 64});
    for (int x = 0; x < 64; x += 16)
      for (int z = 0; z < 64; z += 16)
        ASSERT_TRUE(
            app.apply_edit("place", JsonValue::object({{"x", x}, {"y", 0}, {"z", z}, {"id", "stone"}})).ok());
  }
  ASSERT_EQ(edit(*s.app, place(1, 0, 0)).durability, Durability::Durable);
  Path root = s.tmp.path() / "autosave";
  // The saver deletes while this counts: a walk that meets a vanished entry
  // counts as not done yet.
  auto chunk_files = [&] {
    size_t n = 0;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) n += it->path().extension() == ".bin";
    return ec ? SIZE_MAX : n;
  };
  ReplaceStep step;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    app.start_epoch();
    app.document = Document(Pos{16, 16, 16});
    ASSERT_TRUE(app.apply_edit("place", place_args(7)).ok());
    step = app.queue_publish();
  }
  PendingSave& pending = std::get<PendingSave>(step);
  auto written = write_pending(pending);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    step = s.app->app.take_publish(std::move(pending), std::move(written));
    ASSERT_EQ(std::get<HttpResponse>(step).status, 200);
    // Still under the lock: the 16 old chunk files (and both meta files) wait.
    EXPECT_GE(chunk_files(), 16u + 1u);
    EXPECT_EQ(test::peek_saved(s.tmp.path())->store.count(), 1u);
  }
  // The files go first, the emptied folders after them: wait for both.
  const std::vector<std::string> left{"current", "g2", "lock"};
  EXPECT_TRUE(test::eventually([&] { return chunk_files() == 2 && test::names_in(root) == left; }));
  EXPECT_EQ(chunk_files(), 2u);  // the new generation's chunk and meta.bin
  EXPECT_EQ(test::names_in(root), left);
}

// Edits during a replacement's pass: the barrier goes up, a second pass is
// written, and the edits' waits end durable with it.
TEST(Saver, EditsDuringAReplacementNeedASecondPass) {
  Saving s;
  ReplaceStep step;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    app.start_epoch();
    app.document = Document(Pos{16, 16, 16});
    step = app.queue_publish();
  }
  PendingSave first = std::move(std::get<PendingSave>(step));
  auto written = write_pending(first);
  uint64_t epoch, sequence;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& app = s.app->app;
    ASSERT_EQ(app.edit(place(3, 3, 3)).status, 200);
    sequence = *app.publish_sequence;
    epoch = app.epoch;
    step = app.take_publish(std::move(first), std::move(written));
    ASSERT_TRUE(std::holds_alternative<PendingSave>(step));
    EXPECT_TRUE(app.gate.barrier());
  }
  EXPECT_FALSE(s.app->app.save_gate().wait_barrier_clear(milliseconds(0)));
  PendingSave second = std::move(std::get<PendingSave>(step));
  written = write_pending(second);
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    step = s.app->app.take_publish(std::move(second), std::move(written));
  }
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(step));
  EXPECT_EQ(std::get<HttpResponse>(step).status, 200);
  SaveGate gate = s.app->app.save_gate();
  EXPECT_TRUE(gate.wait_barrier_clear(milliseconds(0)));
  EXPECT_EQ(gate.wait_durable(epoch, sequence, milliseconds(0)), Durability::Durable);
}

// A replacement whose own pass fails. The new build is open from its first
// half on, so the replacement never answers that it failed: it hands its
// saving to the saver and waits as an edit does. A fault that passes is
// answered 200 once the new build is durable; a disk that keeps failing is
// answered 503 "not durable yet" at the saver's next failure, and the old
// build, with the edit answered just before, stays on disk until the new one
// is saved.
TEST(Saver, AReplacementWhoseSaveFailsWaitsForTheSaver) {
  struct Case {
    const char* name;
    int writes_to_fail;
    int publishes_to_fail;
    bool dead_disk;
  };
  const Case cases[] = {
      {"one write fails", 1, 0, false},
      {"one publish fails", 0, 1, false},
      {"every write fails", 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saving s;
    ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
    ASSERT_EQ(edit(*s.app, place(1, 0, 0)).durability, Durability::Durable);
    s.fs.writes_to_fail = c.writes_to_fail;
    s.fs.publishes_to_fail = c.publishes_to_fail;
    s.fs.fail_writes = c.dead_disk;
    uint64_t epoch_before = s.app->app.save_gate().epoch();
    HttpResponse reply = replace_document(
        s.app, [](App& a) { return a.begin_new(R"({"x": 18, "name": "replacement"})"); }, kTestWait);
    uint64_t epoch = s.app->app.save_gate().epoch();
    EXPECT_EQ(epoch, epoch_before + 1);
    {
      std::lock_guard<std::mutex> lock(s.app->lock);
      EXPECT_FALSE(s.app->app.replacing);
      EXPECT_FALSE(s.app->app.gate.barrier());
      EXPECT_EQ(s.app->app.document.volume.metadata.name, "replacement");
    }
    if (!c.dead_disk) {
      EXPECT_EQ(reply.status, 200) << reply.body;
      EXPECT_EQ(json_text(test::body_of(reply)["size"]), "[18,16,16]");
      // The answer is the summary once the build is on disk: no word of a
      // failure that the saver has since made good.
      EXPECT_TRUE(test::body_of(reply)["warning"].is_null()) << reply.body;
      EXPECT_EQ(s.fs.failed.load(), 1);  // the fault was met
      EXPECT_EQ(s.app->app.save_gate().wait_durable(epoch, 0, milliseconds(0)), Durability::Durable);
      test::drop_app(s.app);
      auto loaded = test::reload(s.tmp.path());
      ASSERT_TRUE(loaded.ok()) << loaded.error();
      EXPECT_EQ(loaded->size, (Pos{18, 16, 16}));
      EXPECT_EQ(loaded->store.count(), 0u);
      continue;
    }
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, R"({"error":"the new document is not durable yet","ok":false})");
    // What the disk holds is still the old build, edits and all.
    auto saved = test::peek_saved(s.tmp.path());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->size, (Pos{16, 16, 16}));
    EXPECT_EQ(saved->store.count(), 2u);
    {
      std::lock_guard<std::mutex> lock(s.app->lock);
      EXPECT_EQ(s.app->app.warning, std::string(kSaveFailureNotice));
    }
    // The saver goes on by itself once the disk works again.
    s.fs.fail_writes = false;
    EXPECT_TRUE(test::becomes_durable(s.app->app.save_gate(), epoch, 0));
    test::drop_app(s.app);
    auto loaded = test::reload(s.tmp.path());
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->size, (Pos{18, 16, 16}));
  }
}

// Something throws on a replacement's road (memory running out). Before the
// new document is in place, the answer is the failure and nothing changed;
// once it is in place, the replacement is handed to the saver like a failed
// pass: answered 200 once durable, never "internal error" for a build that
// stays open. Also when memory stays short through the hand-over itself
// (every allocation of the request's thread fails until the saver, whose
// thread still has memory, has published the new build).
TEST(Saver, AThrowOnAReplacementsRoadNeverDisownsTheNewBuild) {
  enum Throw { BeforeItIsInPlace, OnceInPlace, OnceInPlaceAndMemoryStaysShort };
  const JsonBody body(R"({"x": 18, "name": "replacement"})");
  for (Throw when : {BeforeItIsInPlace, OnceInPlace, OnceInPlaceAndMemoryStaysShort}) {
    if (when == OnceInPlaceAndMemoryStaysShort && !testing::own_allocator()) continue;
    SCOPED_TRACE(int(when));
    Saving s;
    ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
    uint64_t epoch_before = s.app->app.save_gate().epoch();
    std::optional<testing::AllocFault> short_of_memory;
    HttpResponse reply;
    bool threw = false;
    try {
      reply = replace_document(
          s.app,
          [&](App& a) -> ReplaceStep {
            if (when == BeforeItIsInPlace) throw std::bad_alloc();
            ReplaceStep step = a.begin_new(body);
            if (when == OnceInPlaceAndMemoryStaysShort) {
              short_of_memory.emplace(0, testing::AllocFailure::FromOn);
              s.fs.disarm_at_publish = &*short_of_memory;
            }
            throw std::bad_alloc();
          },
          kTestWait);
    } catch (...) {
      threw = true;
    }
    short_of_memory.reset();
    s.fs.disarm_at_publish = nullptr;
    if (threw) reply = error_reply(500, "internal error");  // what the front end answers to a throw
    std::lock_guard<std::mutex> lock(s.app->lock);
    App& a = s.app->app;
    EXPECT_FALSE(a.replacing);
    EXPECT_FALSE(a.gate.barrier());
    if (when == BeforeItIsInPlace) {
      EXPECT_EQ(reply.status, 500);
      EXPECT_EQ(a.epoch, epoch_before);
      EXPECT_EQ(a.document.volume.store.count(), 1u);
      continue;
    }
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(json_text(test::body_of(reply)["size"]), "[18,16,16]");
    EXPECT_EQ(a.gate.wait_durable(a.epoch, a.document.revision(), milliseconds(0)), Durability::Durable);
    EXPECT_EQ(test::peek_saved(s.tmp.path())->size, (Pos{18, 16, 16}));
  }
}

TEST(Saver, ReplacedBeforeThePassWasJudged) {
  Saving s;
  ReplaceStep step;
  {
    std::lock_guard<std::mutex> lock(s.app->lock);
    s.app->app.start_epoch();
    step = s.app->app.queue_publish();
  }
  PendingSave pass = std::move(std::get<PendingSave>(step));
  auto written = write_pending(pass);
  ASSERT_TRUE(written.ok());
  std::lock_guard<std::mutex> lock(s.app->lock);
  s.app->app.start_epoch();
  step = s.app->app.take_publish(std::move(pass), std::move(written));
  EXPECT_EQ(std::get<HttpResponse>(step).status, 409);
  EXPECT_EQ(std::get<HttpResponse>(step).body,
            R"({"error":"the document was replaced before this open was saved","ok":false})");
}

// A disk that fills up: writes into `root` are refused for want of space
// while the files there (hard links counted once) would pass `quota` bytes.
class SpaceFs : public ForwardingFs {
 public:
  explicit SpaceFs(Path root) : ForwardingFs(posix_fs()), root_(std::move(root)) {}

  // From now on nothing more fits than what is there.
  void fill_up() { quota_ = used(); }
  uint64_t refused() const { return refused_; }

  FsResult<> write_file(const Path& p, std::span<const uint8_t> b, bool flush) override {
    if (used() + b.size() > quota_) {
      ++refused_;
      return FsError::io_error("cannot write " + p.string() + ": No space left on device");
    }
    return ForwardingFs::write_file(p, b, flush);
  }

 private:
  uint64_t used() const {
    uint64_t total = 0;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(root_, ec), end; !ec && it != end;
         it.increment(ec)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
          seen.insert({st.st_dev, st.st_ino}).second)
        total += uint64_t(st.st_size);
    }
    return total;
  }

  Path root_;
  std::atomic<uint64_t> quota_{UINT64_MAX};
  std::atomic<uint64_t> refused_{0};
};

// The disk is full right after a replacement took the old build off the
// chain, and an edit is waiting: the saves fail, the saver deletes the old
// build's files between its tries, and the edit becomes durable without
// anyone freeing space.
TEST(Saver, SavingResumesOnceUpkeepFreedTheSpace) {
  TempDir tmp;
  SpaceFs fs(tmp.path() / "autosave");
  AppRef app = test::saving_app(tmp.path(), fs);
  auto many_chunks = [](App& a) {
    EXPECT_TRUE(a.document.resize(Pos{128, 16, 128}).ok());
    for (int x = 0; x < 128; x += 16)
      for (int z = 0; z < 128; z += 16)
        EXPECT_TRUE(a.apply_edit("place", {{"x", x}, {"y", 0}, {"z", z}, {"id", "stone"}}).ok());
    a.autosave();
    return HttpResponse::json(200, a.document_json());
  };
  ASSERT_EQ(test::publish(*app, many_chunks).durability, Durability::Durable);

  ReplaceStep step;
  {
    std::lock_guard<std::mutex> lock(app->lock);
    app->app.start_epoch();
    app->app.document = Document(Pos{16, 16, 16});
    step = app->app.queue_publish();
  }
  PendingSave pending = std::move(std::get<PendingSave>(step));
  auto written = write_pending(pending);
  uint64_t epoch, sequence;
  {
    std::lock_guard<std::mutex> lock(app->lock);
    App& a = app->app;
    step = a.take_publish(std::move(pending), std::move(written));
    ASSERT_EQ(std::get<HttpResponse>(step).status, 200);
    ASSERT_EQ(a.edit(place(1, 1, 1)).status, 200);
    sequence = *std::exchange(a.publish_sequence, std::nullopt);
    epoch = a.epoch;
    fs.fill_up();
  }
  EXPECT_TRUE(test::becomes_durable(app->app.save_gate(), epoch, sequence));
  EXPECT_GT(fs.refused(), 0u);  // the disk really was full
  {
    std::lock_guard<std::mutex> lock(app->lock);
    EXPECT_FALSE(app->app.warning) << *app->app.warning;
  }
  // Nothing of the old build, and nothing of the failed saves, is left.
  Path root = tmp.path() / "autosave";
  EXPECT_TRUE(test::eventually([&] {
    auto names = test::names_in(root);
    return std::none_of(names.begin(), names.end(),
                        [](const std::string& n) { return n.starts_with("deleting-"); });
  })) << fmt::format("{}", fmt::join(test::names_in(root), " "));
  test::drop_app(app);
  auto loaded = test::reload(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->store.count(), 1u);
}

// Memory runs out on the saver thread for a while: it neither ends the
// process nor loses a change; once memory is back, the edit made meanwhile
// becomes durable without a new edit.
TEST(Saver, RunningOutOfMemoryOnTheSaverLosesNothing) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  Saving s;
  ASSERT_EQ(edit(*s.app, place(0, 0, 0)).durability, Durability::Durable);
  std::optional<testing::FailOtherThreads> no_memory(std::in_place);
  Published p = edit(*s.app, place(1, 0, 0));
  EXPECT_EQ(p.durability, Durability::Failing);
  Published q = edit(*s.app, place(2, 0, 0));
  EXPECT_EQ(q.durability, Durability::Failing);
  no_memory.reset();
  uint64_t epoch = s.app->app.save_gate().epoch();
  EXPECT_TRUE(test::becomes_durable(s.app->app.save_gate(), epoch, *q.sequence));
  test::drop_app(s.app);
  auto loaded = test::reload(s.tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->store.count(), 3u);
}

// The autosave cannot be opened at start-up: edits wait, the saver keeps
// trying, and once the folder is usable again they become durable without a
// new edit. The autosave that was there was never loaded into this build:
// it is kept aside, not replaced.
class LockRefusingFs : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  std::atomic<bool> refuse{true};
  FsResult<std::unique_ptr<FileLock>> lock_exclusive(const Path& p) override {
    if (refuse) return FsError::io_error("cannot lock: simulated");
    return ForwardingFs::lock_exclusive(p);
  }
};

TEST(Saver, AnAutosaveThatOpensLateIsUsedAndTheEarlierOneKept) {
  TempDir tmp;
  {
    AppRef first = test::saving_app(tmp.path());
    ASSERT_EQ(edit(*first, place(7, 0, 0)).durability, Durability::Durable);
    test::drop_app(first);
  }
  LockRefusingFs fs(posix_fs());
  App app("test-token");
  app.data_dir = tmp.path();
  app.enable_persistence(fs);
  app.registry = test::test_registry();
  ASSERT_TRUE(app.warning);
  EXPECT_NE(app.warning->find("The autosave could not be opened"), std::string::npos) << *app.warning;
  AppRef shared = share_app(std::move(app));
  Published p = edit(*shared, place(1, 0, 0));
  EXPECT_EQ(p.reply.status, 200);
  EXPECT_EQ(p.durability, Durability::Failing);

  fs.refuse = false;
  uint64_t epoch = shared->app.save_gate().epoch();
  EXPECT_TRUE(test::becomes_durable(shared->app.save_gate(), epoch, *p.sequence));
  {
    std::lock_guard<std::mutex> lock(shared->lock);
    ASSERT_TRUE(shared->app.warning);
    EXPECT_NE(shared->app.warning->find("was kept as autosave.corrupt"), std::string::npos)
        << *shared->app.warning;
  }
  test::drop_app(shared);
  auto loaded = test::reload(tmp.path());
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->store.count(), 1u);
  EXPECT_TRUE(loaded->get({1, 0, 0}));
  auto kept = load_generation(posix_fs(), tmp.path() / "autosave.corrupt" / "g1");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_TRUE(kept->volume.get({7, 0, 0}));
}

}  // namespace
}  // namespace brindlex
