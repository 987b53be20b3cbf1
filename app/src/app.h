// The application state: the one App that owns the open document and that
// every route and tool call runs against.
//
// Ownership: the App owns the document, the catalogue and the rest below. Once
// served it lives in a SharedApp behind the App lock; every operation runs
// under that lock unless its comment says otherwise. A few members are shared
// objects that other threads hold copies of: the token (its own lock), the
// saver signal (the saver lock, its condition variable and the dirty flag),
// the save gate, the replace lock and the autosave store (the store lock).
// Their order is written once, in saver.h.
//
// Invariants (with the App lock free):
//  - gate.epoch() == epoch;
//  - replacing is true exactly while a replacement's publish road runs, and the
//    gate's barrier can be up only then;
//  - everything of the current epoch up to gate.durable_revision() is on disk
//    once gate.published() is true; the document counts as unsaved while it
//    has dirty or removed chunks or a revision above that (changes that touch
//    no chunk: an enlarging resize, entity-only edits, a new epoch).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "appearance.h"
#include "assets.h"
#include "edit.h"
#include "json_io.h"
#include "library.h"
#include "preview.h"
#include "registry.h"
#include "reply.h"
#include "save_gate.h"
#include "saver.h"
#include "token.h"
#include "tools.h"

namespace brindlex {

// "The autosave could not be written. This build is only in memory until the
// next successful save."
extern const std::string_view kSaveFailureNotice;
// Shown when a rotated token could not be stored.
extern const std::string_view kTokenNotSavedNotice;

// A replacement whose own pass could not be written or published. The new
// document is open whatever happens next (the epoch was raised, edits of it
// may already wait on the gate), so the replacement does not fail: it hands
// its saving to the saver thread, which retries with its back-off and runs
// upkeep between tries, and the request waits for that as an edit does. Its
// answer is made only when the wait ends, so that it tells the state then
// (not the failure that led here). Making one allocates nothing: the gate
// is shared, not copied.
struct HandedOver {
  SaveGate gate;
  uint64_t epoch = 0;
  uint64_t revision = 0;  // durable at this revision, the replacement is
};

// One step of a replacement's road: a pass to write, the final reply, or
// the wait of a replacement handed over to the saver.
using ReplaceStep = std::variant<PendingSave, HttpResponse, HandedOver>;

class App {
 public:
  // A new App: an empty 16 x 16 x 16 document, no catalogue, an empty asset
  // pack, the default camera, no warning, port 0, persistence off, the data
  // directory from data_dir(). Called once, before the App is shared.
  explicit App(std::string token);
  App(App&&) = default;
  App& operator=(App&&) = delete;
  // Tells a running saver thread to end; never waits for it, because the last
  // reference may be dropped on the saver thread itself.
  ~App();

  // ---- State -------------------------------------------------------------
  Document document;
  Registry registry;                                      // the active catalogue
  std::optional<Registry> registry_dump;                  // read from "registry.json"
  AssetPack pack;                                         // the merged game assets of every loaded jar
  std::vector<std::string> jars;                          // labels or paths of loaded jars, in load order
  std::optional<std::string> vanilla;                     // path of the downloaded client jar
  Camera camera{0.9f, 0.55f, 28.0f, {8.0f, 4.0f, 8.0f}};  // the view used for previews
  std::optional<std::vector<uint8_t>> viewport;           // a PNG uploaded by the editor
  std::optional<std::string> warning;                     // the user-visible notice
  uint16_t port = 0;                                      // 0 until the server has bound
  bool persistence = false;                               // autosave is on
  Path data_dir;                                          // where the system's own files live
  // The data folder's lock (claim_data_dir): taken at start-up before any
  // file in the folder is written, held for the rest of the process. The
  // autosave store is opened only while it is held.
  std::unique_ptr<FileLock> data_lock;
  std::weak_ptr<SharedApp> self_ref;  // set by share_app

  // Saving. Changed only through the operations below.
  uint64_t epoch = 0;        // raised by every document replacement
  uint64_t save_serial = 0;  // snapshots taken
  // The revision the current request must see durable; set by autosave(),
  // taken by the front end after the request.
  std::optional<uint64_t> publish_sequence;
  bool saver_started = false;  // a saver thread was started at least once
  bool replacing = false;      // a replacement's publish road is running
  SaveGate gate;
  std::shared_ptr<std::mutex> replace_lock = std::make_shared<std::mutex>();
  std::shared_ptr<SaverSignal> saver = std::make_shared<SaverSignal>();
  std::shared_ptr<AutosaveStore> store;  // set by open_autosave
  // The disk of the data folder: its claim, the autosave store (which the
  // saver opens there when it could not be opened at start-up) and every
  // other file there (library, stored jars, registry dump, client jar, token,
  // session). The real disk unless start_up, enable_persistence or
  // open_autosave was given another, which must outlive the App and its
  // saver thread.
  FileSystem* data_fs = &posix_fs();
  // How the store is opened (by open_autosave, and by the saver when it
  // opens it late). Only tests change them.
  AutosaveOptions autosave_options;
  // A save step ran out of memory after the store may have given up dirty
  // marks: the next snapshot marks every chunk dirty first (a full save).
  bool save_everything_next = false;
  std::shared_ptr<TokenHolder> token_holder;

  // ---- Notices, token, session (app.cpp) ----------------------
  // The notice rule: with no warning the notice becomes it; a warning that
  // already contains it stays; otherwise it is appended after one space.
  void add_notice(std::string_view notice);
  // Removes a notice added by add_notice, wherever it stands as a sentence
  // of its own (between the warning's ends and single spaces): it goes with
  // the space that joined it, the rest is trimmed, and an empty rest means no
  // warning. Text that merely contains it stays.
  void remove_notice(std::string_view notice);

  // A copy of the current token, taken under its lock.
  std::string token() const;
  // POST /api/token/rotate: {"ok": true, "token": new}; when persistence is on
  // the session file is rewritten and the new token stored. A token that is
  // not durably stored is reported: "warning" in the reply and in the App's
  // warning. Memory running out on the way leaves the old token in use and
  // nothing changed.
  HttpResponse rotate_token();
  // Writes "session.json" when the port is known and the token not empty;
  // failures are returned for the caller to ignore.
  Result<void> persist_session();
  // A server's start on data_dir, on `fs`, once, before the App is shared:
  // the folder claimed unless data_lock is held already; the access token
  // settled (the given one, written unless the stored one is the same; else
  // the stored one; else a fresh one, stored), with kTokenNotSavedNotice when
  // it could not be stored (a stored token the disk failed to read, even when
  // asked again, is left as it is and a fresh one used for this run; a given
  // one is then written); then enable_persistence. A claim that fails
  // (FsCode::Busy: another server holds the folder) ends it before anything
  // in the folder is read or written, and so does a token that cannot be
  // made ("system random").
  Result<void> start_up(FileSystem& fs, const std::optional<std::string>& given_token);
  // "Brindlex is using port {actual} because {requested} was already in use."
  void note_port_move(uint16_t requested, uint16_t actual);

  // ---- Summary (summary.cpp) ----------------------------------------------
  // The document summary: 15 keys, sorted.
  JsonValue document_json() const;
  // The product name of the brand record; needs no App.
  static std::string brand_name();

  // ---- Edit requests (edit_requests.cpp) ----------------------------------
  // Reads the op's arguments and runs it on the document; does not save.
  Result<void> apply_edit(std::string_view op, const JsonValue& args);
  // POST /api/edit, /api/mix, /api/undo, /api/redo.
  HttpResponse edit(const JsonBody& body);
  HttpResponse mix_request(const JsonBody& body);
  HttpResponse undo();
  HttpResponse redo();

  // ---- Tools (tools.cpp) ---------------------------------------------------
  // Runs one assistant tool call by its exact name. Arguments that are not an
  // object count as an empty object. Editing tools ask for a save only after
  // they succeeded; every failure is returned, nothing is thrown on purpose.
  Result<ToolOutput> tool_result(std::string_view name, const JsonValue& args);

  // ---- Saving (saver.cpp) -------------------------------------------------
  // Opens the autosave store in data_dir/"autosave" on `fs` (which must
  // outlive the App and its saver thread) and turns persistence on. Claims
  // the data folder first when data_lock is not held yet; a folder another
  // server holds fails with FsCode::Busy and nothing opened.
  Result<void> open_autosave(FileSystem& fs = posix_fs());

  SaveGate save_gate() const { return gate; }
  void notify_gate() const { gate.notify(); }
  // Asks for a background save after a successful change: records the
  // revision as the publish sequence and wakes the saver. Nothing when
  // persistence is off.
  void autosave();
  // Raises the dirty flag, wakes the saver thread and starts it when none
  // runs. A thread that cannot be started leaves the failure notice.
  void wake_dirty();
  // Starts the saver thread unless one runs (needs self_ref); false when it
  // cannot be started.
  bool start_saver();
  // A new document generation (a replacement): raises the epoch and resets
  // the gate's durability for it. The caller then puts the new document in place.
  void start_epoch();
  // Whether anything of the open document is not yet on disk.
  bool has_unsaved_changes() const;

  // Takes a snapshot of the changed chunks (drained from the store) and the
  // metadata; clears the dirty flag.
  PendingSave snapshot_save();
  // The end of a replacement's first half: the final reply when persistence is
  // off, else a snapshot of the new document (and `replacing` goes up).
  ReplaceStep queue_publish();
  // Judges one written pass of a replacement (App lock and replace lock held):
  // the final reply, a further snapshot when edits arrived meanwhile, or, when
  // the pass could not be written or published, the new document handed over
  // to the saver (keys back, notice, `replacing` and the barrier down).
  ReplaceStep take_publish(PendingSave pending, Result<uint64_t> written);

  // The saver thread's verdict on one of its written snapshots (App lock
  // held), in this order: the epoch changed or a replacement is being written
  // (discard, keys dropped); a newer snapshot was taken (discard, keys back);
  // the write failed (keys back, notice); else publish. Touches no file: the
  // caller discards or publishes after releasing the App lock.
  struct SaverVerdict {
    SaveOutcome outcome = SaveOutcome::Done;
    std::optional<uint64_t> discard;  // a written generation to remove
    std::optional<uint64_t> publish;  // a written generation to make current
  };
  SaverVerdict judge_saver_snapshot(PendingSave& pending, const Result<uint64_t>& written);
  // After the publish of a judged snapshot (App lock held): a failure gives
  // the keys back and records the notice; a success raises the durable
  // revision, unless the document was replaced meanwhile.
  SaveOutcome settle_saver_publish(const PendingSave& pending, const Result<void>& published);
  // Puts a snapshot's chunk keys back into the store and records the failure.
  void give_back_failed(const PendingSave& pending);
  // Marks every chunk of the document dirty, so the next save writes it whole.
  void redirty_everything();

  void note_save_failure() { add_notice(kSaveFailureNotice); }
  void clear_save_failure() { remove_notice(kSaveFailureNotice); }
  // An attempt to save the document up to `revision` (or to open the store
  // for it) failed: the notice, and the gate learns that saving fails.
  void save_attempt_failed(uint64_t revision);
  // An attempt succeeded, or found nothing to save.
  void save_attempt_worked();

  // ---- Export (export.cpp) -------------------------------------------------
  // GET /api/export: the files in Base64 inside JSON; nothing is written.
  HttpResponse export_response(std::string_view query) const;
  // The export tool: writes the files (arguments "path", "format", "split",
  // "overwrite") and returns the tool text {"files": [...]}. Changes nothing
  // in the App and asks for no save.
  Result<std::string> export_tool(const JsonValue& args) const;

  // ---- Jar library, registry upload, game download (library.cpp) ----------
  // Each answers 200 {"blockList": catalogue size, "ok": true} on success.
  // POST /api/jars: loads the body as a jar named by the query's "name"
  // (default "mod.jar"); with persistence a copy is kept under "jars".
  HttpResponse add_jar(std::string_view query, std::string_view body);
  // POST /api/jars/paths: {"paths": [...]}, each loaded from the disk and
  // remembered by path.
  HttpResponse add_jar_paths(const JsonBody& body);
  // POST /api/registry: a registry dump, kept as "registry.json". The first
  // form reads the dump itself (load_registry_json of the body, invalid UTF-8
  // replaced); the front end reads it so before it takes the App lock and
  // passes what it read with the body.
  HttpResponse load_registry(std::string_view body);
  HttpResponse load_registry(std::string_view body, Result<Registry> dump);
  // POST /api/vanilla: downloads, checks and loads the client jar of the
  // brand's game version. Call it WITHOUT the App lock: it takes the lock
  // itself, briefly, to start and to merge the result, and does its network
  // and disk work with the lock released. One download runs at a time; a
  // second one meanwhile answers 409. `source` is replaced only by tests.
  static HttpResponse download_vanilla(SharedApp& shared, const VanillaSource& source = {});
  // The catalogue: the pack's blocks, overlaid by the registry dump.
  void rebuild_registry();
  // Storing in the library is best effort: a failure to store, memory
  // running out included, is dropped (what was loaded stays loaded for this
  // run). Each is called once the answer is made, so that nothing stored is
  // ever answered with a failure.
  // Records the client jar's path in the library.
  void remember_vanilla(const std::string& path);
  // Keeps an uploaded jar under "jars" and records it in the library.
  void remember_jar_bytes(std::string_view upload_name, std::string_view bytes);
  // Records a jar path in the library unless it is listed.
  void remember_path(const std::string& path);
  // Keeps an uploaded registry dump as "registry.json" and records it.
  void remember_registry(std::string_view bytes);

  bool downloading = false;  // a game download is running

  // ---- Document lifecycle and start-up restore (lifecycle.cpp) ------------
  // POST /api/document/new and PUT /api/document, called under the App lock
  // with the replace lock held: a 400 reply and nothing changed, or what
  // queue_publish gives for the new document (a snapshot to write and
  // publish while persistence is on, else the final 200 reply).
  ReplaceStep begin_new(const JsonBody& body);
  ReplaceStep begin_open(std::string_view query, std::string_view body);
  // Makes the build the open document: a new epoch, empty history, and every
  // chunk marked for the next save (unless `saved_as_is`: the build was just
  // restored from the current generation, whose chunk files it may share).
  void adopt_volume(Volume volume, bool saved_as_is = false);
  // POST /api/document/resize (a publishing route) and /api/size-estimate.
  HttpResponse resize_document(const JsonBody& body);
  HttpResponse size_estimate(const JsonBody& body) const;
  // Start-up, once, before the App is shared: persistence on, the jar
  // library loaded again, the catalogue rebuilt, the last build restored
  // from the autosave (or the legacy "autosave.nbt"); an unreadable save is
  // set aside and the warning says so. `fs` must outlive the App.
  void enable_persistence(FileSystem& fs = posix_fs());
  // Its restore from the open store at root: the build of the newest
  // readable generation, or else the folder set aside whole and the warning.
  // False when the folder holds no save after all (nothing was changed).
  bool restore_from_folder(FileSystem& fs, const Path& root);
  // The restore's notices are in the warning but stay pending in the
  // store until the App serves (share_app forgets them), so that a start
  // that ends before tells them again.
  bool notices_pending = false;
  // Every notice of the restore, in order: the warning shows the first
  // (and how many there are), the front end writes them all to standard
  // error at start-up, so that each set-aside copy is named somewhere the
  // user can find it.
  std::vector<std::string> start_notices;

  // The legacy "autosave.nbt" must keep meaning "the last save", and a
  // legacy save that was not read into the open build must never be lost.
  // Restored, its epoch is kept here and the file is deleted once a
  // generation of that build is published. Not restored (it could not be
  // read, the autosave folder won, or its build was replaced before it was
  // saved), it is moved aside under a name of its own, with a notice: at
  // start-up when the folder wins, else at the next publish; a move that
  // fails is tried again at the next publish.
  std::optional<uint64_t> legacy_epoch;
  bool legacy_aside = false;  // the legacy file (if any) goes aside at the next publish
  // Moves the legacy file, if there is one, to the first free slot of
  // "autosave.nbt.kept" (slots and rotation as quarantine_path): once at a
  // publish, under the App lock; tried again a few times while the disk
  // fails at start-up. The notice names where it went. True once nothing is
  // left to do.
  bool move_legacy_aside(FileSystem& fs, bool at_start_up = false);

  // The pause before the start-up restore tries a step again after a disk
  // error, doubled after each try. Only tests change it.
  std::chrono::milliseconds restore_retry_pause{100};

  // ---- Editor views and the appearance cache (views.cpp) ------------------
  // The appearance index of `pack`: empty until the first appearance query,
  // rebuilt by the first query after it stops matching the pack (a merge
  // gives the pack a new epoch), never dropped otherwise. A rebuild reads
  // every texture of the pack, under the App lock.
  std::optional<AppearanceIndex> appearance;

  // GET /api/blocks: status 200, the block dump (write_block_dump, views.h),
  // written straight into the reply body without a JSON tree.
  HttpResponse blocks_json() const;
  // GET /api/settings: the 13 settings keys.
  JsonValue settings_json() const;
  // GET /api/pack: blockstate, model and mesh texts, the Create stand-ins and
  // the texture ids.
  JsonValue pack_json() const;
  // GET /api/catalog?q=&limit=: {"blocks": [catalogue rows]}.
  JsonValue catalog_json(std::string_view query) const;
  // POST /api/textures: texture id to the Base64 of its stored PNG bytes; ids
  // without data are left out. GET /api/textures: every texture of the pack.
  JsonValue textures_for(const std::vector<std::string>& ids) const;
  JsonValue textures_json() const;
  // GET /api/texture?id=: the stored PNG, 400 "missing id" or 404 "texture
  // not loaded".
  HttpResponse texture_response(std::string_view query) const;
  // POST /api/camera: numbers replace camera fields; always 200 {"ok": true}.
  HttpResponse store_camera(const JsonBody& body);
  // POST /api/viewport: a PNG that decodes replaces the viewport: 200
  // {"bytes", "ok": true}; otherwise the decoder's error and no change.
  HttpResponse store_viewport(std::string_view body);

  // The appearance queries over the cached index (brought up to date first);
  // the query's result or CoreError::Message unchanged.
  Result<JsonValue> colors_value(const JsonValue& args);
  Result<JsonValue> appearance_value(const JsonValue& args);
  Result<JsonValue> image_to_blocks_value(const JsonValue& args);
  // POST /api/colors, /api/appearance, /api/image-to-blocks: the body (not
  // JSON counts as {}) through the value operation; 200 or error_response.
  HttpResponse colors_response(const JsonBody& body);
  HttpResponse appearance_response(const JsonBody& body);
  HttpResponse image_to_blocks_response(const JsonBody& body);
  // The cached index after the freshness test, rebuilt when stale.
  const AppearanceIndex& fresh_appearance();

 private:
  // Writes "session.json" with `token` when the port is known and the token
  // not empty.
  Result<void> write_session(std::string_view token);
  // The part of a publish that follows a successful publish_generation.
  void finish_publish(const PendingSave& pending);
  bool store_clean() const;
};

// Marks every chunk of the store dirty, so that the next save writes it whole.
void redirty_all(BlockStore& store);

// The App behind its lock, shared by every connection thread; the saver
// thread holds only a weak reference.
struct SharedApp {
  explicit SharedApp(App app_) : app(std::move(app_)) {}
  std::mutex lock;  // the App lock
  App app;          // guarded by lock
};
using AppRef = std::shared_ptr<SharedApp>;

// Moves the App behind its lock and sets its self reference. With the
// autosave on, runs one slice of the store's upkeep first and starts the
// saver thread when more is left (an earlier process's leftovers), rather
// than leaving that work to the first edit. The restore's pending notices
// go then: the warning tells them from now on.
AppRef share_app(App app);

// The document replacement road: replacement_road, then, for a replacement
// handed over to the saver, handed_over_answer.
HttpResponse replace_document(const AppRef& app, const std::function<ReplaceStep(App&)>& begin,
                              std::chrono::milliseconds wait);
// The road itself: prepares with `begin` under the App lock (the replace
// lock held throughout), writes each snapshot with the App lock released and
// publishes it under the lock. Ends with the final reply, or with the new
// document handed over to the saver when a pass failed (or memory ran out
// once it was in place). Throws only what making a reply throws when
// nothing was replaced.
std::variant<HttpResponse, HandedOver> replacement_road(const AppRef& app,
                                                        const std::function<ReplaceStep(App&)>& begin);
// The answer of a replacement handed over to the saver: waits, with no lock
// held, at most `wait` for its document to become durable; then 200 with the
// summary as it is then, 409 when another replacement came first, 503 when
// saving keeps failing or the time ran out. The new document stays open in
// every case.
HttpResponse handed_over_answer(const AppRef& app, const HandedOver& handed, std::chrono::milliseconds wait);

}  // namespace brindlex
