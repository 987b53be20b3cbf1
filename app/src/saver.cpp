#include "saver.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <new>
#include <thread>

#include "app.h"
#include "dirs.h"
#include "lifecycle.h"

namespace brindlex {
namespace {

using Clock = std::chrono::steady_clock;

// The same text for a new build: both are an open of a document.
constexpr std::string_view kReplacedBeforeSaved = "the document was replaced before this open was saved";

// A lock guard on the App lock that adds its hold time to the saver's stats.
class TimedAppLock {
 public:
  TimedAppLock(SharedApp& shared, SaverStats& stats)
      : guard_(shared.lock), stats_(stats), start_(Clock::now()) {}
  ~TimedAppLock() {
    uint64_t ns =
        uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_).count());
    stats_.lock_ns.fetch_add(ns);
    uint64_t seen = stats_.lock_ns_max.load();
    while (seen < ns && !stats_.lock_ns_max.compare_exchange_weak(seen, ns)) {
    }
  }

 private:
  std::lock_guard<std::mutex> guard_;
  SaverStats& stats_;
  Clock::time_point start_;
};

CoreError exception_error(std::string_view what) {
  return CoreError::io(fmt::format("autosave failed: {}", what));
}

void discard_written(const std::shared_ptr<AutosaveStore>& store, uint64_t id) {
  std::lock_guard<std::mutex> guard(store->lock);
  store->autosave.discard_generation(id);
}

// Makes a judged generation current, unless a replacement has begun since
// (the epoch is checked under the store lock, which the replacement's own
// write must take first). A generation that is not made current is removed.
Result<void> publish_written(const PendingSave& pending, uint64_t id) {
  std::lock_guard<std::mutex> guard(pending.store->lock);
  Result<void> published = CoreError::msg("the document was replaced before it was saved");
  if (pending.gate.epoch() == pending.epoch) published = pending.store->autosave.publish_generation(id);
  if (!published) pending.store->autosave.discard_generation(id);
  return published;
}

}  // namespace

// One slice of the store's upkeep (deleting old generations, building a
// full one), with the App lock released and the store lock held; true while
// more remains. Not while a replacement is under way: upkeep may publish,
// and nothing may be published while the replacement's generation waits.
// With `yield`, an edit that arrives meanwhile ends the slice: saving it
// comes first (unless saving fails: then freeing space comes first). Work
// the store postponed (its back-off counts slices) is due later: the
// thread comes back for it after an idle wait, so a deletion or a look at
// the root that failed does not wait for the next edit or the next start.
// Memory running out here is treated alike: a failing slice is never
// repeated at once.
UpkeepLeft upkeep_step(SharedApp& shared, std::optional<std::chrono::microseconds> slice,
                       bool yield) noexcept {
  try {
    std::shared_ptr<AutosaveStore> store;
    std::shared_ptr<SaverSignal> signal;
    std::optional<SaveGate> gate;
    uint64_t epoch;
    {
      std::lock_guard<std::mutex> lock(shared.lock);
      App& app = shared.app;
      if (app.replacing || !app.store) return UpkeepLeft::No;
      store = app.store;
      signal = app.saver;
      gate = app.gate;
      epoch = app.epoch;
    }
    std::lock_guard<std::mutex> guard(store->lock);
    // A replacement raises the epoch before it takes the store lock to write.
    if (gate->epoch() != epoch) return UpkeepLeft::No;
    return store->autosave.upkeep(slice, yield ? &signal->dirty : nullptr);
  } catch (...) {
    return UpkeepLeft::Later;
  }
}

UpkeepLeft upkeep_after_step(SharedApp& shared, SaveOutcome outcome, UpkeepLeft upkeep_due) noexcept {
  // One slice after every save, so that upkeep keeps pace with saves that
  // never leave the thread idle; the rest runs when it is. While edits
  // wait, the slice is short: they come first. After a failure a whole
  // slice runs whatever waits: the save may have failed for want of the
  // space that upkeep frees, and edits that keep coming must not hold that
  // off.
  if (outcome == SaveOutcome::Failed) return upkeep_step(shared, std::nullopt, /*yield=*/false);
  if (outcome == SaveOutcome::Done || outcome == SaveOutcome::More) {
    std::optional<std::chrono::microseconds> slice;
    if (shared.app.saver->dirty.load()) slice = kBusyUpkeepSlice;
    return upkeep_step(shared, slice, /*yield=*/true);
  }
  return upkeep_due;
}

namespace {

// Opens the autosave store that could not be opened (or whose unreadable
// save could not be set aside) at start-up, with the App lock released. An
// autosave found there was never loaded into this build, so it is set aside
// first rather than replaced by it.
SaveOutcome open_store_late(SharedApp& shared) {
  Path data_dir;
  FileSystem* fs;
  bool claim;
  AutosaveOptions options;
  {
    std::lock_guard<std::mutex> lock(shared.lock);
    data_dir = shared.app.data_dir;
    fs = shared.app.data_fs;
    claim = !shared.app.data_lock;
    options = shared.app.autosave_options;
  }
  std::unique_ptr<FileLock> data_lock;
  if (claim) {
    auto claimed = claim_data_dir(*fs, data_dir);
    if (!claimed) return SaveOutcome::Failed;
    data_lock = std::move(*claimed);
  }
  Path root = data_dir / "autosave";
  auto opened = Autosave::open(*fs, root, options);
  if (!opened) return SaveOutcome::Failed;
  if (generational_store_present(*fs, root)) {
    // Set aside only once the folder can be used: then it is certain that
    // this build, not the one found there, is what the folder will hold.
    { Autosave release = std::move(*opened); }
    std::optional<std::string> kept = quarantine_path(*fs, root);
    if (!kept) return SaveOutcome::Failed;
    {
      std::lock_guard<std::mutex> lock(shared.lock);
      shared.app.add_notice(fmt::format("The autosave found at start-up was kept as {}.", *kept));
    }
    opened = Autosave::open(*fs, root, options);
    if (!opened) return SaveOutcome::Failed;
  }
  auto store = std::make_shared<AutosaveStore>(*fs, data_dir, std::move(*opened));
  std::lock_guard<std::mutex> lock(shared.lock);
  App& app = shared.app;
  if (app.store || !app.persistence) return SaveOutcome::Done;
  if (data_lock) app.data_lock = std::move(data_lock);
  app.store = std::move(store);
  return SaveOutcome::More;
}

// Sleeps until the rules have a wake for the thread: an edit raised the
// dirty flag, a retry or upkeep fell due. Nothing when the App is gone. At
// most kSaverIdleWait at a time, so an idle thread stays cheap.
std::optional<SaverRules::Wake> wait_for_work(SaverSignal& signal, const std::weak_ptr<SharedApp>& app_ref,
                                              const SaverRules& rules) {
  std::unique_lock<std::mutex> lock(signal.lock);
  for (;;) {
    if (signal.closing || app_ref.expired()) return std::nullopt;
    SaverRules::Next next = rules.next(signal.dirty.exchange(false));
    if (next.wake != SaverRules::Wake::Sleep) return next.wake;
    auto until = Clock::now() + kSaverIdleWait;
    if (next.at) until = std::min(until, *next.at);
    signal.wake.wait_until(lock, until);
  }
}

// The saver thread. Nothing escapes it: the rules' steps catch what they
// meet (memory running out included), and the loop around them cannot
// throw.
void saver_main(std::shared_ptr<SaverSignal> signal, std::weak_ptr<SharedApp> app_ref) noexcept {
  SaverRules rules(*signal);
  while (std::optional<SaverRules::Wake> wake = wait_for_work(*signal, app_ref, rules)) {
    // Dropping the reference at the end of this block may destroy the App
    // on this thread; its destructor only flags the signal.
    std::shared_ptr<SharedApp> app = app_ref.lock();
    if (!app) break;
    rules.take(*wake, *app);
  }
  std::lock_guard<std::mutex> guard(signal->lock);
  signal->running = false;
  signal->ended.notify_all();
}

}  // namespace

Result<uint64_t> write_pending(PendingSave& pending) {
  if (!pending.store) return CoreError::msg("autosave is off");
  if (pending.drained) {
    pending.plan = std::move(*pending.drained).encode();
    pending.drained.reset();
  }
  std::lock_guard<std::mutex> guard(pending.store->lock);
  // Checked under the store lock: a replacement raises the epoch before it
  // writes, so a snapshot of the replaced document never starts writing while
  // the replacement's generation may be published.
  if (pending.gate.epoch() != pending.epoch)
    return CoreError::msg("the document was replaced before it was saved");
  return pending.store->autosave.prepare_generation(pending.meta, *pending.plan);
}

namespace {

SaveOutcome save_step(SharedApp& shared) {
  App& app = shared.app;
  SaverStats& stats = app.saver->stats;
  stats.steps.fetch_add(1);
  std::optional<PendingSave> pending;
  {
    TimedAppLock lock(shared, stats);
    if (app.replacing) return SaveOutcome::Replacing;
    if (!app.has_unsaved_changes()) {
      app.save_attempt_worked();
      return SaveOutcome::Done;
    }
    if (app.store || !app.persistence) pending = app.snapshot_save();
  }
  // The store could not be opened at start-up, or its unreadable save not
  // set aside: that is done here, outside the lock, with the back-off of a
  // failed save between tries.
  if (!pending) {
    SaveOutcome opened = open_store_late(shared);
    if (opened == SaveOutcome::Failed) {
      TimedAppLock lock(shared, stats);
      app.save_attempt_failed(app.document.revision());
    }
    return opened;
  }

  Result<uint64_t> written = CoreError::msg("not written");
  try {
    written = write_pending(*pending);
  } catch (const std::exception& e) {
    written = exception_error(e.what());
  } catch (...) {
    written = exception_error("unknown error");
  }
  return settle_snapshot(shared, *pending, written);
}

}  // namespace

SaveOutcome save_generation(SharedApp& shared) {
  try {
    return save_step(shared);
  } catch (...) {
    // Only memory can run out on the way, perhaps after the store gave up
    // dirty marks that were not given back. The next snapshot marks every
    // chunk dirty, and a full generation also drops any chunk whose removal
    // was lost. Setting the flag allocates nothing.
    std::lock_guard<std::mutex> lock(shared.lock);
    shared.app.save_everything_next = true;
    shared.app.gate.note_failure(shared.app.document.revision());
    return SaveOutcome::Failed;
  }
}

SaveOutcome settle_snapshot(SharedApp& shared, PendingSave& pending, const Result<uint64_t>& written) {
  App& app = shared.app;
  SaverStats& stats = app.saver->stats;
  try {
    App::SaverVerdict verdict;
    {
      TimedAppLock lock(shared, stats);
      verdict = app.judge_saver_snapshot(pending, written);
    }
    if (verdict.discard) discard_written(pending.store, *verdict.discard);
    if (!verdict.publish) return verdict.outcome;
    Result<void> published = publish_written(pending, *verdict.publish);
    TimedAppLock lock(shared, stats);
    return app.settle_saver_publish(pending, published);
  } catch (...) {
    TimedAppLock lock(shared, stats);
    if (app.epoch == pending.epoch) app.give_back_failed(pending);
    return SaveOutcome::Failed;
  }
}

SaverRules::SaverRules(SaverSignal& signal, std::function<Clock::time_point()> clock)
    : signal_(signal), clock_(std::move(clock)) {}

SaverRules::Next SaverRules::next(bool dirty) const {
  if (dirty) return {Wake::Edit, std::nullopt};
  Clock::time_point now = clock_();
  if (retry_at_ && now >= *retry_at_) return {Wake::Retry, std::nullopt};
  bool upkeep_may = upkeep_due_ != UpkeepLeft::No && (!retry_at_ || failing_);
  if (upkeep_may && now >= upkeep_at_) return {Wake::Upkeep, std::nullopt};
  std::optional<Clock::time_point> at = retry_at_;
  if (upkeep_may) at = at ? std::min(*at, upkeep_at_) : upkeep_at_;
  return {Wake::Sleep, at};
}

void SaverRules::take(Wake wake, SharedApp& shared) noexcept {
  try {
    if (wake == Wake::Upkeep) {
      note_upkeep(upkeep_step(shared, std::nullopt, /*yield=*/!failing_));
      return;
    }
    // An edit resets the back-off: its change is tried at once, and a
    // failure after it pauses briefly again.
    if (wake == Wake::Edit) backoff_ = std::chrono::milliseconds(0);
    SaveOutcome outcome = save_generation(shared);
    retry_at_.reset();
    failing_ = false;
    switch (outcome) {
      case SaveOutcome::Done:
        backoff_ = std::chrono::milliseconds(0);
        break;
      case SaveOutcome::More:
        signal_.dirty.store(true);
        break;
      case SaveOutcome::Replacing:
        retry_at_ = clock_() + kReplacingPoll;
        break;
      case SaveOutcome::Failed:
        failed();
        break;
    }
    note_upkeep(upkeep_after_step(shared, outcome, upkeep_due_));
  } catch (...) {
    // Memory ran out outside a step's own handling: pause and go on.
    failed();
  }
}

void SaverRules::failed() {
  backoff_ = backoff_.count() == 0 ? kFailureBackoffFirst : std::min(backoff_ * 2, kFailureBackoffMax);
  backoff_ = std::max(backoff_, std::chrono::milliseconds(signal_.least_backoff_ms.load()));
  retry_at_ = clock_() + backoff_;
  failing_ = true;
}

void SaverRules::note_upkeep(UpkeepLeft due) {
  upkeep_due_ = due;
  if (due == UpkeepLeft::Now) upkeep_at_ = Clock::time_point::min();
  if (due == UpkeepLeft::Later) upkeep_at_ = clock_() + kSaverIdleWait;
}

void start_saver_thread(const std::shared_ptr<SaverSignal>& signal, std::weak_ptr<SharedApp> app) {
  {
    std::lock_guard<std::mutex> guard(signal->lock);
    signal->running = true;
    signal->closing = false;
    if (signal->manual) return;
  }
  try {
    std::thread(saver_main, signal, std::move(app)).detach();
  } catch (...) {
    std::lock_guard<std::mutex> guard(signal->lock);
    signal->running = false;
    signal->ended.notify_all();
    throw;
  }
}

bool wait_saver_stopped(SaverSignal& signal, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(signal.lock);
  return signal.ended.wait_for(lock, timeout, [&] { return !signal.running; });
}

// ---- The App's side ----------------------------------------------------------

Result<void> App::open_autosave(FileSystem& fs) {
  data_fs = &fs;
  if (!data_lock) {
    BX_ASSIGN_OR_RETURN(data_lock, claim_data_dir(fs, data_dir));
  }
  BX_ASSIGN_OR_RETURN(Autosave autosave, Autosave::open(fs, data_dir / "autosave", autosave_options));
  store = std::make_shared<AutosaveStore>(fs, data_dir, std::move(autosave));
  persistence = true;
  return {};
}

void App::autosave() {
  if (!persistence) return;
  publish_sequence = document.revision();
  wake_dirty();
}

void App::wake_dirty() {
  {
    std::lock_guard<std::mutex> guard(saver->lock);
    saver->dirty.store(true);
    saver->wake.notify_one();
  }
  // The thread starts with the first save after start-up, and again if it
  // ever stopped, so a change is never left without a saver.
  if (persistence && !start_saver()) save_attempt_failed(document.revision());
}

bool App::start_saver() {
  {
    std::lock_guard<std::mutex> guard(saver->lock);
    if (saver->running) return true;
  }
  if (self_ref.expired()) return false;
  try {
    start_saver_thread(saver, self_ref);
    saver_started = true;
    return true;
  } catch (...) {
    return false;
  }
}

void App::save_attempt_failed(uint64_t revision) {
  gate.note_failure(revision);
  note_save_failure();
}

void App::save_attempt_worked() {
  gate.clear_failures();
  clear_save_failure();
}

void App::start_epoch() {
  ++epoch;
  gate.start_epoch(epoch);
}

bool App::store_clean() const {
  const BlockStore& s = document.volume.store;
  return s.dirty().empty() && s.removed().empty();
}

bool App::has_unsaved_changes() const {
  return save_everything_next || !store_clean() || !gate.published() ||
         gate.durable_revision() < document.revision();
}

PendingSave App::snapshot_save() {
  if (save_everything_next) {
    redirty_everything();
    save_everything_next = false;
  }
  ++save_serial;
  PendingSave p;
  p.meta = SaveMeta::from_volume(document.volume);
  p.drained = document.volume.store.drain_for_save();
  p.fresh_keys = p.drained->fresh_keys();
  saver->dirty.store(false);
  p.epoch = epoch;
  p.revision = document.revision();
  p.save_serial = save_serial;
  p.store = store;
  p.gate = gate;
  return p;
}

void App::redirty_everything() { redirty_all(document.volume.store); }

void redirty_all(BlockStore& store) {
  std::vector<ChunkKey> keys;
  keys.reserve(store.chunks().size());
  for (const auto& entry : store.chunks()) keys.push_back(entry.first);
  store.redirty(keys);
}

void App::give_back_failed(const PendingSave& pending) {
  document.volume.store.redirty(pending.fresh_keys);
  save_attempt_failed(pending.revision);
}

void App::finish_publish(const PendingSave& pending) {
  // The legacy single-file save is replaced once the build read from it is
  // published. Any other publish makes it no longer the last save, so it
  // goes aside. A failed delete or move is tried again at the next publish;
  // so is one that ran out of memory, which must not turn this publish into
  // a failure.
  try {
    if (legacy_epoch && *legacy_epoch == pending.epoch) {
      auto removed = store->fs->remove(store->data_dir / "autosave.nbt");
      if (removed || removed.error().not_found()) legacy_epoch.reset();
    } else if ((legacy_epoch || legacy_aside) && move_legacy_aside(*store->fs)) {
      legacy_epoch.reset();
      legacy_aside = false;
    }
  } catch (const std::bad_alloc&) {
  }
  save_attempt_worked();
  gate.mark_durable(pending.revision);
}

App::SaverVerdict App::judge_saver_snapshot(PendingSave& pending, const Result<uint64_t>& written) {
  std::optional<uint64_t> id;
  if (written) id = *written;
  // The document this snapshot belongs to was replaced, or is being: its
  // chunk keys are of no use to the new one.
  if (epoch != pending.epoch || replacing) {
    return {replacing ? SaveOutcome::Replacing : SaveOutcome::Done, id, std::nullopt};
  }
  if (save_serial != pending.save_serial) {
    document.volume.store.redirty(pending.fresh_keys);
    return {SaveOutcome::More, id, std::nullopt};
  }
  if (!written) {
    give_back_failed(pending);
    return {SaveOutcome::Failed, std::nullopt, std::nullopt};
  }
  return {SaveOutcome::Done, std::nullopt, id};
}

SaveOutcome App::settle_saver_publish(const PendingSave& pending, const Result<void>& published) {
  // Replaced since the judging: what was published (if anything) belongs to
  // the old document, and so do the keys.
  if (epoch != pending.epoch || replacing) return replacing ? SaveOutcome::Replacing : SaveOutcome::Done;
  if (!published) {
    give_back_failed(pending);
    return SaveOutcome::Failed;
  }
  finish_publish(pending);
  bool done = document.revision() == pending.revision && store_clean();
  return done ? SaveOutcome::Done : SaveOutcome::More;
}

ReplaceStep App::queue_publish() {
  if (!persistence) return HttpResponse::json(200, document_json());
  replacing = true;
  return snapshot_save();
}

ReplaceStep App::take_publish(PendingSave pending, Result<uint64_t> written) {
  auto discard = [&] {
    if (written) {
      std::lock_guard<std::mutex> guard(store->lock);
      store->autosave.discard_generation(*written);
    }
  };
  if (epoch != pending.epoch) {
    discard();
    return error_reply(409, kReplacedBeforeSaved);
  }
  if (save_serial != pending.save_serial) {
    discard();
    document.volume.store.redirty(pending.fresh_keys);
    return snapshot_save();
  }
  bool complete = document.revision() == pending.revision && store_clean();
  // The pass failed, perhaps for a moment only. Answering the failure now
  // would be untrue: the new document is already the open one, and the saver
  // would make it durable (taking the old build off the disk) right after.
  // So the saver gets it now, with `replacing` down, so that its retries and
  // the upkeep between them (which may free the space the pass lacked) run.
  auto hand_over = [&]() -> ReplaceStep {
    give_back_failed(pending);
    replacing = false;
    gate.set_barrier(false);
    wake_dirty();
    return HandedOver{gate, epoch, document.revision()};
  };
  if (!written) return hand_over();
  {
    std::lock_guard<std::mutex> guard(store->lock);
    if (!store->autosave.publish_generation(*written)) {
      store->autosave.discard_generation(*written);
      return hand_over();
    }
  }
  finish_publish(pending);
  if (complete) {
    replacing = false;
    gate.set_barrier(false);
    wake_dirty();
    return HttpResponse::json(200, document_json());
  }
  gate.set_barrier(true);
  return snapshot_save();
}

namespace {

constexpr std::string_view kNotDurableYet = "the new document is not durable yet";
// Tries at making the answer of a handed-over replacement, the pause between
// them doubling from kFailureBackoffFirst.
constexpr int kAnswerTries = 3;

// The answer of a replacement handed over to the saver, after its wait;
// made under the App lock, so the summary is the one of the moment.
HttpResponse handed_over_reply(SharedApp& shared, const HandedOver& handed, Durability outcome) {
  switch (outcome) {
    case Durability::Durable: {
      std::lock_guard<std::mutex> guard(shared.lock);
      // Durable, and replaced since: as for an edit, the replacement wins.
      if (shared.app.epoch != handed.epoch) break;
      return HttpResponse::json(200, shared.app.document_json());
    }
    case Durability::Replaced:
      break;
    case Durability::Failing:
    case Durability::TimedOut:
      return error_reply(503, kNotDurableYet);
  }
  return error_reply(409, kReplacedBeforeSaved);
}

}  // namespace

std::variant<HttpResponse, HandedOver> replacement_road(const AppRef& app,
                                                        const std::function<ReplaceStep(App&)>& begin) {
  std::shared_ptr<std::mutex> replace_lock;
  {
    std::lock_guard<std::mutex> guard(app->lock);
    replace_lock = app->app.replace_lock;
  }
  std::lock_guard<std::mutex> replacing(*replace_lock);
  // Unknown until read under the App lock: a throw before then (making the
  // first step allocates) changed nothing.
  std::optional<uint64_t> epoch_before;
  try {
    ReplaceStep step;
    {
      std::lock_guard<std::mutex> guard(app->lock);
      epoch_before = app->app.epoch;
      step = begin(app->app);
      if (std::holds_alternative<PendingSave>(step)) app->app.replacing = true;
    }
    while (auto* pending = std::get_if<PendingSave>(&step)) {
      PendingSave snapshot = std::move(*pending);
      Result<uint64_t> written = write_pending(snapshot);
      std::lock_guard<std::mutex> guard(app->lock);
      step = app->app.take_publish(std::move(snapshot), std::move(written));
    }
    if (auto* reply = std::get_if<HttpResponse>(&step)) return std::move(*reply);
    return std::get<HandedOver>(step);
  } catch (...) {
    // Memory ran out on the way, and may still be short: nothing below
    // allocates until the new document is handed over. The epoch tells
    // whether the new document is in place (a replacement swaps it in with
    // the epoch, all or nothing): if not, nothing changed and the failure is
    // the answer; if so, it is handed over like a failed pass and saved whole.
    std::lock_guard<std::mutex> guard(app->lock);
    App& a = app->app;
    a.replacing = false;
    a.gate.set_barrier(false);
    if (!epoch_before || a.epoch == *epoch_before) return error_reply(500, "internal error");
    a.save_everything_next = true;
    HandedOver handed{a.gate, a.epoch, a.document.revision()};
    // Waking the saver may start its thread or add the notice, and so
    // allocate. Should that fail too, the dirty flag is up all the same (it
    // is raised first) and the next edit starts the thread.
    try {
      a.wake_dirty();
    } catch (...) {
    }
    return handed;
  }
}

HttpResponse handed_over_answer(const AppRef& app, const HandedOver& handed, std::chrono::milliseconds wait) {
  // Like an edit's wait: no lock held, the replace lock included, so that a
  // later replacement is not held off by this one's saving.
  Durability outcome = handed.gate.wait_durable(handed.epoch, handed.revision, wait);
  // The answer is all that is left. Memory that ran out while it is made may
  // be back a moment later; if not, 503, which promises nothing either way
  // (500 would say that nothing was replaced).
  std::chrono::milliseconds pause = kFailureBackoffFirst;
  for (int tries = 1;; ++tries) {
    try {
      return handed_over_reply(*app, handed, outcome);
    } catch (...) {
    }
    if (tries == kAnswerTries) break;
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
  return error_reply(503, kNotDurableYet);
}

HttpResponse replace_document(const AppRef& app, const std::function<ReplaceStep(App&)>& begin,
                              std::chrono::milliseconds wait) {
  auto ended = replacement_road(app, begin);
  if (auto* reply = std::get_if<HttpResponse>(&ended)) return std::move(*reply);
  return handed_over_answer(app, std::get<HandedOver>(ended), wait);
}

}  // namespace brindlex
