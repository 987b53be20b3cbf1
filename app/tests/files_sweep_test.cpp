// The data folder's other files, swept: the jar library ("library.json", the
// jars stored under "jars", the uploaded "registry.json"), the access token
// ("auth.json") and the session file. One scenario runs again and again on
// an in-memory disk that holds a library, a token and a session file (or,
// for a first start, nothing yet): a server start (the claim, the token, the
// library) and the session write of its bind; an upload of a jar, an upload
// of a registry dump, a jar added by path; two token rotations, the second
// on a disk that fails its first flush of the data folder once. Then three
// restarts, each with its session write: one on a disk that will not read
// the token file's bytes (every try fails), one whose first look at the
// token file fails once and which rotates the token again, and one given the
// stored token on its command line. On top of that trouble of its own, each
// run fails one thing: the N-th file-system call once (a passing error) or
// from N on (a dead disk), with EIO and with ENOSPC, a full disk from call N
// on, call N doing its work and then failing, call N and every later call
// on its path failing, or the N-th allocation of the road. N goes over every
// call (every allocation) the scenario makes without that fault; what its
// own trouble fails never reaches the disk and is not counted. So the roads
// of the token meet each kind of fault at many N, and a sample of N still
// reaches them. The invariant:
//  - on the disk a power cut would leave, at every answer and at the end,
//    library.json reads whole and names only files that are there with the
//    bytes they were stored with, and nothing that was once durably in the
//    library (the jar, the path, the new dump) is gone again; auth.json holds
//    the first token or one a rotation answered with, never one answered
//    before the token it held last, and a rotated one from the moment it
//    was durable or its rotation was answered as stored;
//  - an answer that said stored was true: a rotation without a warning, a
//    session write that succeeded, a start whose token needed no notice
//    (a power cut right then keeps it);
//  - an answer that said failed was true: a rotation with the warning or
//    answered 500, a session write that failed, a start that could not store
//    its token, an upload answered 500: a power cut right then does not keep
//    what it was about; and a rotation answered 500 leaves the old token in
//    use;
//  - a start never replaces the stored token (the one given on its command
//    line is the stored one), and a call that fails once costs a start
//    nothing of the library or of the token, nor does the token read's
//    failing once when the disk fails no other token read of that start;
//  - a road that met no failure leaves no staged file, and a healthy start
//    leaves none at all;
//  - a start on a healthy disk, as the run left it and as a power cut would
//    have left it, succeeds, uses the token stored there without a notice,
//    and loads every jar, path and registry dump the library names.
//
// The runs are deterministic: the App's calls are made on the test thread,
// no saver thread runs, and the start-up's retries do not pause. Without a
// sanitizer the runs are made in child processes (sweep_runner.h, which
// also says how to look at one N).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <cerrno>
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
#include "jar_fixture.h"
#include "platform/staged_file.h"
#include "sim_fs.h"
#include "sweep_runner.h"
#include "uncounted_fs.h"

namespace brindlex {
namespace {

using test::Fault;
using testing::AllocCounting;
using testing::AllocFault;
using testing::SimFs;
using testing::Uncounted;

// Under a sanitizer, about this many runs per sweep.
constexpr uint64_t kSampledRuns = 100;

constexpr std::string_view kOldToken = "first-token-of-the-sweep";
constexpr uint16_t kOldPort = 1111;
// The first start's; each later one binds the next, 1111 above, so that no
// session file is taken for another start's.
constexpr uint16_t kFirstPort = 2222;
constexpr std::string_view kNewJarName = "new.jar";

std::string dump_with(const char* id) {
  return fmt::format(R"({{"format": "brindlex-registry", "format_version": 1, "blocks": [{{"id": "{}"}}]}})",
                     id);
}

std::string session_text(uint16_t port, std::string_view token) {
  return fmt::format(R"({{"port":{},"token":"{}"}})", port, token);
}

// The world every run starts from: a disk whose data folder holds a library
// (one stored jar, the registry dump), the token and a session file, all
// durable; or, for a first start, a disk with only the home folder, where
// the data folder and every missing level above it are made. And on the real
// disk, the jar the scenario adds by path.
struct World {
  explicit World(bool first_start) : fresh(first_start) {
    test::write_text(path_jar, path_bytes);
    disk.put(path_jar, path_bytes);        // where a start looks for it
    disk.put("/home/user/.profile", "x");  // the home folder is there, nothing below it
    if (fresh) return;
    LibraryFile lib;
    lib.jars = {{"old.jar", "jars/old.jar"}};
    lib.registry = "registry.json";
    disk.put(LibraryFile::path(data), lib.text());
    disk.put(data / "jars" / "old.jar", old_jar);
    disk.put(data / "registry.json", old_dump);
    disk.put(data / "auth.json", fmt::format(R"({{"token":"{}"}})", kOldToken));
    disk.put(data / "session.json", session_text(kOldPort, kOldToken));
    // What an earlier process that died left: a start takes it away.
    disk.put(data / "jars" / ".new.jar.4242.7.tmp", "half");
    auto store = Autosave::open(disk, data / "autosave");
    EXPECT_TRUE(store.ok());
  }

  bool fresh;
  test::TempDir tmp;
  Path data = "/home/user/.local/share/brindlex";
  Path path_jar = tmp.path() / "path.jar";
  std::string old_jar = test::jar_with("oldmod", {"a"});
  std::string new_jar = test::jar_with("newmod", {"b"});
  std::string path_bytes = test::jar_with("pathmod", {"c"});
  std::string old_dump = dump_with("old_dump_block");
  std::string new_dump = dump_with("new_dump_block");
  SimFs disk;

  // The bytes a stored jar file must hold, by its library entry.
  std::optional<std::string> jar_bytes(const StoredJar& jar) const {
    if (jar.name == "old.jar" && jar.file == "jars/old.jar") return old_jar;
    if (jar.name == kNewJarName && jar.file == "jars/new.jar") return new_jar;
    return std::nullopt;
  }
};

// What the data folder holds on one disk, read without any fault.
struct Files {
  std::optional<LibraryFile> library;  // nothing when it does not read whole
  std::vector<std::string> problems;   // what is not whole, or not ours
  std::optional<std::string> token;    // the token a start would read and use
  std::optional<std::string> session;
  bool new_dump = false;            // the library names the uploaded dump
  std::vector<std::string> staged;  // staged files in the folder and in "jars"

  bool names_new_jar() const {
    if (!library) return false;
    for (const StoredJar& j : library->jars)
      if (j.name == kNewJarName) return true;
    return false;
  }
  bool has_path(const std::string& path) const {
    return library && std::find(library->paths.begin(), library->paths.end(), path) != library->paths.end();
  }
};

Files files_on(const SimFs& disk_in, const World& w) {
  std::unique_ptr<SimFs> disk = disk_in.clone();
  Files f;
  // A missing library is the empty one.
  auto text = disk->get(LibraryFile::path(w.data));
  auto parsed = text ? LibraryFile::parse(*text) : JsonResult<LibraryFile>(LibraryFile{});
  if (!parsed) {
    f.problems.push_back(fmt::format("library.json does not read: {}", parsed.error().text()));
  } else {
    f.library = std::move(parsed).value();
    for (const StoredJar& jar : f.library->jars) {
      auto want = w.jar_bytes(jar);
      auto got = disk->get(w.data / jar.file);
      if (!want) f.problems.push_back(fmt::format("the library names a jar never stored: {}", jar.file));
      if (want && got != want)
        f.problems.push_back(fmt::format("{} is {}", jar.file, got ? "not the bytes stored" : "missing"));
    }
    if (f.library->registry) {
      auto dump = disk->get(w.data / *f.library->registry);
      if (*f.library->registry != "registry.json" || (dump != w.old_dump && dump != w.new_dump))
        f.problems.push_back(fmt::format("the registry dump {} is {}", *f.library->registry,
                                         dump ? "not one that was uploaded" : "missing"));
      f.new_dump = dump == w.new_dump;
    }
    for (const std::string& p : f.library->paths)
      if (p != w.path_jar.string()) f.problems.push_back(fmt::format("the library names the path {}", p));
  }
  if (auto saved = load_saved_token(*disk, w.data); saved && *saved) f.token = **saved;
  f.session = disk->get(session_path(w.data));
  for (const Path& dir : {w.data, w.data / "jars"}) {
    if (auto listed = disk->list(dir, false)) {
      for (const DirEntry& e : *listed)
        if (is_staged_name(e.name)) f.staged.push_back((dir / e.name).string());
    }
  }
  return f;
}

Files durable_files(const SimFs& disk, const World& w) {
  std::unique_ptr<SimFs> copy = disk.clone();
  copy->power_cut();
  return files_on(*copy, w);
}

struct Failure {
  std::string kind;
  std::string detail;
};

struct Outcome {
  std::vector<Failure> failures;
  bool fired = false;
  std::string fired_at;
  uint64_t calls = 0;
  uint64_t allocations = 0;
  std::vector<std::string> story;

  // One line a field, each failure in two: what a child process sends back.
  std::string encode() const {
    auto clean = [](std::string s) {
      std::replace(s.begin(), s.end(), '\n', ' ');
      return s;
    };
    std::string out = fmt::format("{}\n{}\n", fired ? 1 : 0, clean(fired_at));
    for (const Failure& f : failures) out += clean(f.kind) + "\n" + clean(f.detail) + "\n";
    return out;
  }
  static Outcome decode(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      lines.push_back(text.substr(at, nl - at));
    Outcome o;
    if (lines.size() < 2) return o;
    o.fired = lines[0] == "1";
    o.fired_at = lines[1];
    for (size_t i = 2; i + 1 < lines.size(); i += 2) o.failures.push_back(Failure{lines[i], lines[i + 1]});
    return o;
  }
};

// The disk as the App sees it: the in-memory one with the scenario's trouble
// (Trouble, below), their own allocations not counted, and its failed
// removals counted (only they may leave a staged file behind).
class AppDisk : public Uncounted {
 public:
  using Uncounted::Uncounted;
  FsResult<> remove(const Path& p) override {
    auto removed = Uncounted::remove(p);
    if (!removed) ++failed_removals;
    return removed;
  }
  uint64_t failed_removals = 0;
};

// The trouble some steps of the scenario meet, over the sweep's fault. What
// it fails never reaches the in-memory disk, so the sweep's N count only the
// calls that do, and a run without the sweep's fault still meets it.
class Trouble : public ForwardingFs {
 public:
  enum Kind {
    None,
    TokenUnreadable,       // every read of auth.json's bytes fails: a bad block under it
    TokenLookFailsOnce,    // the first look at auth.json fails, later ones answer
    FolderFlushFailsOnce,  // the first flush of the data folder fails, later ones flush
  };

  Trouble(FileSystem& disk, const Path& data) : ForwardingFs(disk), data_(data), token_(data / "auth.json") {}

  // What the calls from now on meet (a once kind: the first call it fits),
  // and disk_failed_token_read cleared.
  void bring(Kind kind) {
    kind_ = kind;
    disk_failed_token_read = false;
  }
  // A look at or read of auth.json that reached the disk failed.
  bool disk_failed_token_read = false;

  FsResult<EntryStat> lstat(const Path& p) override {
    if (p == token_ && take(TokenLookFailsOnce)) return fail("cannot examine", p);
    return noted(p, ForwardingFs::lstat(p));
  }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max_bytes) override {
    if (p == token_ && kind_ == TokenUnreadable) return fail("cannot open", p);
    return noted(p, ForwardingFs::read_file(p, max_bytes));
  }
  FsResult<> sync_dir(const Path& d) override {
    if (d == data_ && take(FolderFlushFailsOnce)) return fail("cannot flush directory", d);
    return ForwardingFs::sync_dir(d);
  }

 private:
  bool take(Kind kind) {
    if (kind_ != kind) return false;
    kind_ = None;
    return true;
  }
  static FsError fail(const char* what, const Path& p) {
    return FsError::io_error(fmt::format("{} {}: the scenario's trouble", what, p.string()));
  }
  template <class R>
  R noted(const Path& p, R result) {
    if (p == token_ && !result) disk_failed_token_read = true;
    return result;
  }

  Path data_, token_;
  Kind kind_ = None;
};

const char* name_of(Trouble::Kind kind) {
  switch (kind) {
    case Trouble::TokenUnreadable:
      return " on a disk that will not read auth.json";
    case Trouble::TokenLookFailsOnce:
      return " whose first look at auth.json fails";
    case Trouble::FolderFlushFailsOnce:
      return " whose first flush of the folder fails";
    default:
      return "";
  }
}

// What the front end answers for a request whose road threw.
HttpResponse internal_error() {
  HttpResponse r;
  r.status = 500;
  return r;
}

class Run {
 public:
  Run(World& w, Fault fault, bool tell)
      : w_(w), fault_(fault), tell_(tell), fs_(w.disk.clone()), trouble_(*fs_, w.data), disk_(trouble_) {
    if (!w.fresh) {
      durable_token_ = std::string(kOldToken);
      had_old_jar_ = had_registry_ = true;
    }
  }

  Outcome go() {
    uint64_t start = fs_->ops();
    fault_.arm(*fs_, start);
    {
      fault_.arm(alloc_);
      AllocCounting bookkeeping(false);  // only the road counts
      scenario();
      if (alloc_) {
        out_.allocations = alloc_->count();
        if (fault_.allocation()) out_.fired = alloc_->fired();
      }
      alloc_.reset();
    }
    out_.calls = fs_->ops() - start;
    if (auto f = fs_->first_fault()) {
      out_.fired = true;
      out_.fired_at = fmt::format("call {}: {}", f->op - start + 1, f->text);
    }
    fs_->clear_faults();
    check_end();
    return std::move(out_);
  }

 private:
  // ---- The scenario ------------------------------------------------------

  void scenario() {
    if (start()) {
      upload_jar();
      upload_registry();
      add_path();
      rotate();
      // The order of the rotation's writes decides what its answer may say.
      rotate(Trouble::FolderFlushFailsOnce);
    }
    stop();
    // A token file the disk will not read is no missing one.
    start(Trouble::TokenUnreadable);
    stop();
    // A token read that fails once is tried again.
    if (start(Trouble::TokenLookFailsOnce)) rotate();
    stop();
    start(Trouble::None, /*give_stored=*/true);
    stop();
  }

  // Runs one road of the scenario: its allocations are the ones an
  // allocation sweep fails, and an exception is what the front end answers
  // 500 for (at a start: the end of the process). False when it threw. A
  // road leaves no staged file behind unless removing it failed.
  template <class F>
  bool road(const char* what, F&& f) {
    uint64_t failed_removals = disk_.failed_removals;
    size_t staged = files_on(*fs_, w_).staged.size();
    bool threw = false;
    try {
      AllocCounting scope(true);
      f();
    } catch (const std::exception& e) {
      threw = true;
      say(fmt::format("{} threw: {}", what, e.what()));
    }
    size_t left = files_on(*fs_, w_).staged.size();
    if (left > staged && disk_.failed_removals == failed_removals)
      fail("staged file left", fmt::format("{} left {} staged files", what, left - staged));
    return !threw;
  }

  // A server start on the disk, meeting `trouble`, and given the token that
  // auth.json holds when `give_stored` (none when it holds none); then the
  // session write of its bind. False when the process ended there (a failed
  // claim or token, or it threw).
  bool start(Trouble::Kind trouble = Trouble::None, bool give_stored = false) {
    uint16_t port = uint16_t(kFirstPort + 1111 * starts_++);
    Files before = files_on(*fs_, w_);
    std::optional<std::string> given = give_stored ? before.token : std::nullopt;
    std::optional<Result<void>> started;
    app_.emplace(test::test_app(w_.data));
    app_->restore_retry_pause = std::chrono::milliseconds(0);
    trouble_.bring(trouble);
    road("the start", [&] { started = app_->start_up(disk_, given); });
    bool token_read_failed = trouble_.disk_failed_token_read;
    trouble_.bring(Trouble::None);
    std::string which =
        fmt::format("the start{}{}", name_of(trouble), given ? " given the stored token" : "");
    if (!started || !*started) {
      say(fmt::format("{} ended the process: {}", which,
                      started ? started->error().display() : std::string("it threw")));
      app_.reset();
      return false;
    }
    std::string token = app_->token();
    bool noticed = app_->warning && app_->warning->find(kTokenNotSavedNotice) != std::string::npos;
    say(fmt::format("{} uses {}{}", which, token == before.token ? "the stored token" : "the token " + token,
                    noticed ? ", not stored" : ""));
    Files d = judge("the start");
    if (!noticed && d.token != token)
      fail("start said stored, not on disk",
           fmt::format("a power cut's auth.json lacks its token {}", token));
    // Given a token, a start whose disk would not read the file cannot know
    // that it holds the token: its notice may speak of a token that is kept.
    if (noticed && d.token == token && !unsure() && !(given && token_read_failed))
      fail("start said not stored, on disk",
           fmt::format("a power cut's auth.json holds its token {}", token));
    // A passing error costs a start nothing that it could have read: the
    // sweep's once fault, or the token read's failing once while the disk
    // fails no token read.
    bool token_passes =
        trouble != Trouble::TokenUnreadable && (fault_.kind == Fault::FileOnce || !token_read_failed);
    if (token_passes && before.token && token != *before.token)
      fail("passing error cost the token",
           fmt::format("{} uses {} where auth.json holds {}", which, token, *before.token));
    if (fault_.kind == Fault::FileOnce) expect_loaded(*app_, before, "a start that met a passing error");

    Result<void> session = CoreError::msg("not written");
    app_->port = port;
    road("the session write", [&] { session = app_->persist_session(); });
    say(fmt::format("the session write {}", session ? "succeeded" : "failed"));
    bool there = judge("the session write").session == session_text(port, app_->token());
    if (session && !there) fail("session said written, not on disk", "a power cut loses session.json");
    if (!session && there && !unsure())
      fail("session said failed, on disk", "a power cut keeps session.json");
    return true;
  }

  // A call that did its work and then reported a failure (a flush, a
  // rename) leaves the road unable to know that it is stored: an answer
  // that says "not stored" is then the truth as far as can be known, and
  // the change may be on disk all the same.
  bool unsure() const { return fault_.kind == Fault::Lie; }

  // The process ends; what it held goes with it.
  void stop() {
    app_.reset();
    fs_->drop_locks();
  }

  void upload_jar() {
    HttpResponse reply = internal_error();
    road("the jar upload", [&] { reply = app_->add_jar(fmt::format("name={}", kNewJarName), w_.new_jar); });
    say(fmt::format("the jar upload: {}", reply.status));
    if (judge("the jar upload").names_new_jar() && reply.status != 200 && !unsure())
      fail("upload said failed, on disk",
           fmt::format("answered {}, a power cut keeps new.jar", reply.status));
  }

  void upload_registry() {
    HttpResponse reply = internal_error();
    road("the registry upload", [&] { reply = app_->load_registry(w_.new_dump); });
    say(fmt::format("the registry upload: {}", reply.status));
    if (judge("the registry upload").new_dump && reply.status != 200 && !unsure())
      fail("upload said failed, on disk",
           fmt::format("answered {}, a power cut keeps the new dump in use", reply.status));
  }

  void add_path() {
    HttpResponse reply = internal_error();
    std::string body = JsonValue({{"paths", {w_.path_jar.string()}}}).dump();
    road("the jar path", [&] { reply = app_->add_jar_paths(body); });
    say(fmt::format("the jar path: {}", reply.status));
    if (judge("the jar path").has_path(w_.path_jar.string()) && reply.status != 200 && !unsure())
      fail("path said failed, on disk", fmt::format("answered {}, a power cut keeps the path", reply.status));
  }

  // A token rotation, meeting `trouble`.
  void rotate(Trouble::Kind trouble = Trouble::None) {
    std::string in_use = app_->token();
    std::optional<std::string> stored = durable_token_;
    HttpResponse reply = internal_error();
    trouble_.bring(trouble);
    road("the rotation", [&] { reply = app_->rotate_token(); });
    trouble_.bring(Trouble::None);
    std::string which = fmt::format("the rotation{}", name_of(trouble));
    if (reply.status != 200) {
      say(fmt::format("{}: {}", which, reply.status));
      Files d = judge("the rotation");
      if (app_->token() != in_use)
        fail("rotation said failed, token in use", "answered 500, and the server takes only a new token");
      if (d.token != stored && !unsure())
        fail("rotation said failed, on disk", "answered 500, a power cut keeps a new token");
      return;
    }
    JsonValue body = test::body_of(reply);
    std::string fresh = body.value("token", "");
    bool warned = body.contains("warning");
    rotated_.push_back(fresh);
    say(fmt::format("{}: 200{}", which, warned ? " with the warning" : ""));
    Files d = judge("the rotation");
    if (app_->token() != fresh) fail("rotation not in use", "the server does not take the token it answered");
    if (!warned && d.token != fresh)
      fail("rotation said stored, not on disk", "a power cut loses the new token");
    if (warned && d.token == fresh && !unsure())
      fail("rotation said not stored, on disk", "a power cut keeps the new token");
    if (!warned) durable_token_ = fresh;
  }

  // ---- Checks ----------------------------------------------------------------

  // What a power cut right now would leave: whole, and holding what was
  // durable before; `when` names the answer.
  Files judge(const std::string& when) {
    Files d = durable_files(*fs_, w_);
    for (const std::string& p : d.problems)
      fail("not whole after a power cut", fmt::format("at {}: {}", when, p));
    // Once a token is durable, only a rotation replaces it, with a token
    // answered after the one replaced.
    if (durable_token_ && d.token != durable_token_) {
      auto rotated = d.token ? std::find(rotated_.begin(), rotated_.end(), *d.token) : rotated_.end();
      if (!d.token) {
        fail("stored token lost", fmt::format("at {}: auth.json holds no token", when));
      } else if (rotated == rotated_.end()) {
        fail("stored token replaced", fmt::format("at {}: auth.json holds {}", when, *d.token));
      } else {
        rotated_.erase(rotated_.begin(), rotated + 1);
      }
    }
    if (d.token) durable_token_ = d.token;
    if (d.library) {
      auto keep = [&](bool now, bool& was, const char* what) {
        if (was && !now) fail("library lost what it held", fmt::format("at {}: {} is gone", when, what));
        was = was || now;
      };
      bool old_jar = false;
      for (const StoredJar& j : d.library->jars) old_jar = old_jar || j.name == "old.jar";
      keep(old_jar, had_old_jar_, "old.jar");
      keep(d.names_new_jar(), had_new_jar_, "new.jar");
      keep(d.has_path(w_.path_jar.string()), had_path_, "the path");
      keep(d.library->registry.has_value(), had_registry_, "the registry dump");
      keep(d.new_dump, had_new_dump_, "the new registry dump");
    }
    return d;
  }

  // `app` loaded everything that `files` holds.
  void expect_loaded(const App& app, const Files& files, const std::string& who) {
    if (!files.library) return;
    auto loaded = [&](const std::string& name) {
      return std::find(app.jars.begin(), app.jars.end(), name) != app.jars.end();
    };
    for (const StoredJar& j : files.library->jars)
      if (!loaded(j.name)) fail("library not loaded", fmt::format("{} did not load {}", who, j.name));
    for (const std::string& p : files.library->paths)
      if (!loaded(p)) fail("library not loaded", fmt::format("{} did not load the path {}", who, p));
    if (files.library->registry && !app.registry_dump)
      fail("library not loaded", fmt::format("{} did not load the registry dump", who));
  }

  // A start on a healthy copy of `disk`: it finds everything whole, uses the
  // stored token, loads the library and leaves no staged file.
  void healthy_start(const SimFs& disk, const char* which) {
    std::unique_ptr<SimFs> copy = disk.clone();
    Files before = files_on(*copy, w_);
    for (const std::string& p : before.problems) fail("not whole", fmt::format("{}: {}", which, p));
    App app = test::test_app(w_.data);
    app.restore_retry_pause = std::chrono::milliseconds(0);
    auto started = app.start_up(*copy, std::nullopt);
    if (!started) {
      fail("healthy start failed", fmt::format("{}: {}", which, started.error().display()));
      return;
    }
    if (app.warning) say(fmt::format("the start {} warns: {}", which, *app.warning));
    if (before.token && app.token() != *before.token)
      fail("healthy start changed the token",
           fmt::format("{}: uses {}, not {}", which, app.token(), *before.token));
    if (app.warning && app.warning->find(kTokenNotSavedNotice) != std::string::npos)
      fail("healthy start could not store its token", which);
    expect_loaded(app, before, fmt::format("the start {}", which));
    Files after = files_on(*copy, w_);
    if (!after.staged.empty())
      fail("staged file left", fmt::format("{}, after the start: {}", which, fmt::join(after.staged, ", ")));
  }

  void check_end() {
    judge("the end");
    healthy_start(*fs_, "on the disk as the run left it");
    std::unique_ptr<SimFs> cut = fs_->clone();
    cut->power_cut();
    healthy_start(*cut, "after a power cut");
  }

  // ---- Reporting -----------------------------------------------------------

  void fail(std::string kind, std::string detail) {
    say(fmt::format("FAILED {}: {}", kind, detail));
    out_.failures.push_back(Failure{std::move(kind), std::move(detail)});
  }

  void say(std::string line) {
    if (tell_) out_.story.push_back(std::move(line));
  }

  World& w_;
  Fault fault_;
  bool tell_;
  std::unique_ptr<SimFs> fs_;
  Trouble trouble_;  // fs_ with the scenario's trouble
  AppDisk disk_;     // trouble_ as the App uses it
  std::optional<AllocFault> alloc_;
  std::optional<App> app_;
  int starts_ = 0;
  std::vector<std::string> rotated_;          // tokens rotations answered with since the durable one
  std::optional<std::string> durable_token_;  // what auth.json must hold from now on
  // What the library durably held.
  bool had_old_jar_ = false, had_registry_ = false, had_new_jar_ = false, had_path_ = false,
       had_new_dump_ = false;
  Outcome out_;
};

Outcome run_once(World& w, Fault fault, bool tell = false) { return Run(w, fault, tell).go(); }

// The tally of one sweep: per class of failure, the N that broke it and
// the first few examples.
struct Tally : test::TallyCounts {
  std::map<std::string, std::vector<std::string>> classes;

  void add(const Fault& f, const Outcome& o) {
    ++tried;
    if (o.failures.empty()) return;
    ++failed;
    std::set<std::string> seen;
    for (const Failure& x : o.failures) {
      if (!seen.insert(x.kind).second) continue;
      auto& examples = classes[x.kind];
      if (examples.size() < 4)
        examples.push_back(fmt::format("{}: {}", test::run_name(f, o.fired_at), x.detail));
      else if (examples.size() == 4)
        examples.push_back("...");
    }
  }

  std::string report() const {
    std::string out =
        fmt::format("{}: {} N swept, {} runs, {} broke the invariant\n", sweep, swept, tried, failed);
    for (const auto& [kind, examples] : classes) {
      out += fmt::format("  {}\n", kind);
      for (const std::string& e : examples) out += fmt::format("    {}\n", e);
    }
    return out;
  }
};

// Sweeps `kind` over every N the scenario reaches without faults.
Tally sweep(World& w, Fault::Kind kind, int err, const std::string& label) {
  return test::sweep<Tally, Outcome>(label, kind, err, kSampledRuns,
                                     {.run = [&](const Fault& f, bool tell) { return run_once(w, f, tell); },
                                      .encode = [](const Outcome& o) { return o.encode(); },
                                      .decode =
                                          [](const std::string& record, Outcome& o) {
                                            o = Outcome::decode(record);
                                            return true;
                                          }});
}

// ---- The tests -----------------------------------------------------------------

// Without a fault the scenario does what it says and keeps the invariant,
// its own trouble met as it should be; else the sweep would measure nothing.
TEST(FilesSweep, TheScenarioWithoutFaultsKeepsTheInvariant) {
  for (bool fresh : {false, true}) {
    World w(fresh);
    Outcome o = run_once(w, Fault{}, /*tell=*/true);
    std::string story;
    for (const std::string& line : o.story) story += "  " + line + "\n";
    EXPECT_TRUE(o.failures.empty()) << story;
    for (const char* said :
         {"the jar upload: 200", "the registry upload: 200", "the jar path: 200", "the rotation: 200",
          "the rotation whose first flush of the folder fails: 200",
          "the start whose first look at auth.json fails uses the stored token",
          "the start given the stored token uses the stored token", "the session write succeeded"}) {
      EXPECT_NE(story.find(said), std::string::npos) << said << "\n" << story;
    }
    EXPECT_EQ(story.find("warning"), std::string::npos) << story;
    EXPECT_EQ(story.find("failed"), std::string::npos) << story;
    // Only the start that cannot read the token file runs with a token of
    // its own, which it does not store.
    std::vector<std::string> unsaved;
    for (const std::string& line : o.story)
      if (line.find("not stored") != std::string::npos) unsaved.push_back(line);
    ASSERT_EQ(unsaved.size(), 1u) << story;
    EXPECT_TRUE(unsaved[0].starts_with("the start on a disk that will not read auth.json uses the token"))
        << story;
    // Deterministic: the same calls again (the first run also made what the
    // process keeps from then on).
    Outcome second = run_once(w, Fault{});
    Outcome third = run_once(w, Fault{});
    EXPECT_EQ(second.calls, o.calls);
    EXPECT_EQ(third.calls, o.calls);
    EXPECT_EQ(third.allocations, second.allocations);
    std::cout << (fresh ? "first start" : "kept library and token") << ": " << o.calls
              << " file-system calls, " << o.allocations << " allocations of the road\n"
              << story;
  }
}

struct SweepCase {
  const char* name;
  bool fresh;  // a first start, else a kept library and token
  Fault::Kind kind;
  int err;
  friend void PrintTo(const SweepCase& s, std::ostream* os) { *os << s.name; }
};

class FilesFaultSweep : public ::testing::TestWithParam<SweepCase> {};

TEST_P(FilesFaultSweep, EveryCallOrAllocationOfTheLibraryAndTokenRoads) {
  const SweepCase& p = GetParam();
  if (Fault{p.kind}.allocation() && !testing::own_allocator())
    GTEST_SKIP() << "the sanitizer's allocator is in use";
  World w(p.fresh);
  Tally t = sweep(w, p.kind, p.err, p.name);
  std::cout << t.report();
  EXPECT_EQ(t.failed, 0u) << t.report();
}

INSTANTIATE_TEST_SUITE_P(FilesSweep, FilesFaultSweep,
                         ::testing::Values(SweepCase{"OnceEIO", false, Fault::FileOnce, EIO},
                                           SweepCase{"OnceENOSPC", false, Fault::FileOnce, ENOSPC},
                                           SweepCase{"ForGoodEIO", false, Fault::FileForGood, EIO},
                                           SweepCase{"ForGoodENOSPC", false, Fault::FileForGood, ENOSPC},
                                           SweepCase{"FullDisk", false, Fault::Full, ENOSPC},
                                           SweepCase{"WorkDoneThenFailed", false, Fault::Lie, EIO},
                                           SweepCase{"BrokenPath", false, Fault::Broken, EIO},
                                           SweepCase{"Allocation", false, Fault::Allocation, 0},
                                           SweepCase{"FirstStartOnceEIO", true, Fault::FileOnce, EIO},
                                           SweepCase{"FirstStartOnceENOSPC", true, Fault::FileOnce, ENOSPC},
                                           SweepCase{"FirstStartForGoodEIO", true, Fault::FileForGood, EIO},
                                           SweepCase{"FirstStartForGoodENOSPC", true, Fault::FileForGood,
                                                     ENOSPC},
                                           SweepCase{"FirstStartFullDisk", true, Fault::Full, ENOSPC},
                                           SweepCase{"FirstStartWorkDoneThenFailed", true, Fault::Lie, EIO},
                                           SweepCase{"FirstStartAllocation", true, Fault::Allocation, 0},
                                           SweepCase{"FirstStartBrokenPath", true, Fault::Broken, EIO}),
                         [](const ::testing::TestParamInfo<SweepCase>& info) { return info.param.name; });

}  // namespace
}  // namespace brindlex
