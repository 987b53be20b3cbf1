#include "token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "dirs.h"
#include "sim_fs.h"

namespace brindlex {
namespace {

using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;

// The stored token on the real disk; a disk error fails the test.
std::optional<std::string> saved_token(const Path& dir) {
  auto saved = load_saved_token(posix_fs(), dir);
  EXPECT_TRUE(saved.ok()) << (saved ? "" : saved.error().text());
  return saved ? *saved : std::nullopt;
}

TEST(Token, RandomTokensAreLowerHexAndDiffer) {
  auto a = random_token();
  auto b = random_token();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Token, SaveAndLoadRoundTripPrivately) {
  TempDir tmp;
  Path dir = tmp.path() / "deep" / "brindlex";
  mode_t old_mask = ::umask(0);  // even a permissive mask leaves the file private
  auto saved = save_token(posix_fs(), dir, "abc");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_text(dir / "auth.json"), R"({"token":"abc"})");
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(saved_token(dir), "abc");
  EXPECT_FALSE(std::filesystem::exists(dir / "auth.json.tmp"));
}

TEST(Token, StaleWorldReadableTemporaryIsNotReused) {
  TempDir tmp;
  write_text(tmp.path() / "session.json.tmp", "old");
  ASSERT_EQ(::chmod((tmp.path() / "session.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save_session(posix_fs(), tmp.path(), 43124, "tok").ok());
  EXPECT_EQ(read_text(tmp.path() / "session.json"), R"({"port":43124,"token":"tok"})");
  EXPECT_EQ(mode_of(tmp.path() / "session.json"), 0600u);
  // A link planted as the temporary file is replaced, not followed.
  write_text(tmp.path() / "victim", "keep");
  std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "auth.json.tmp");
  ASSERT_TRUE(save_token(posix_fs(), tmp.path(), "t2").ok());
  EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
  EXPECT_EQ(saved_token(tmp.path()), "t2");
}

TEST(Token, LoadRules) {
  TempDir tmp;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"{\"token\": \"  abc \\n\"}", "abc"},
      {"{\"token\": \" \\t\\n \"}", std::nullopt},
      {"{\"token\": 5}", std::nullopt},
      {"{\"other\": \"x\"}", std::nullopt},
      {"[\"token\"]", std::nullopt},
      {"not json", std::nullopt},
      {std::string(100000, '['), std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    write_text(tmp.path() / "auth.json", text);
    EXPECT_EQ(saved_token(tmp.path()), want) << text.substr(0, 40);
  }
  EXPECT_EQ(saved_token(tmp.path() / "missing"), std::nullopt);
}

// A token file the system did not write may hold a token someone else
// knows: it counts as no stored token.
TEST(Token, UntrustedTokenFilesAreIgnored) {
  TempDir tmp;
  Path file = tmp.path() / "auth.json";
  write_text(file, R"({"token": "planted"})");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(saved_token(tmp.path()), "planted");  // readable, but only its owner writes it
  for (mode_t mode : {mode_t(0666), mode_t(0620), mode_t(0602)}) {
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
    EXPECT_EQ(saved_token(tmp.path()), std::nullopt) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  Path other = tmp.path() / "other";
  std::filesystem::create_directories(other);
  std::filesystem::create_symlink(file, other / "auth.json");
  EXPECT_EQ(saved_token(other), std::nullopt);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(saved_token(tmp.path()), std::nullopt);
  }
}

TEST(Token, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(save_token(posix_fs(), tmp.path() / "file" / "brindlex", "t").ok());
}

// A disk on which the token file cannot be looked at or read: the file may
// hold a good token all the same.
class TokenUnreadableFs : public ForwardingFs {
 public:
  TokenUnreadableFs(FileSystem& target, bool look) : ForwardingFs(target), look_(look) {}
  FsResult<EntryStat> lstat(const Path& p) override {
    if (look_ && p.filename() == "auth.json") return FsError::io_error("cannot examine auth.json: simulated");
    return ForwardingFs::lstat(p);
  }
  FsResult<std::vector<uint8_t>> read_file(const Path& p, uint64_t max) override {
    if (p.filename() == "auth.json") return FsError::io_error("cannot read auth.json: simulated");
    return ForwardingFs::read_file(p, max);
  }

 private:
  bool look_;
};

// A disk error is no missing token: it is an error, not nothing.
TEST(Token, ADiskThatFailsIsNotAMissingToken) {
  testing::SimFs disk;
  disk.put("/d/auth.json", R"({"token": "kept"})");
  EXPECT_EQ(*load_saved_token(disk, "/d"), "kept");
  EXPECT_EQ(*load_saved_token(disk, "/missing"), std::nullopt);
  for (bool look : {true, false}) {
    TokenUnreadableFs failing(disk, look);
    auto saved = load_saved_token(failing, "/d");
    ASSERT_FALSE(saved) << look;
    EXPECT_EQ(saved.error().code(), FsCode::IoError);
  }
}

// A start on a data folder (none given, one stored, a first start) settles
// the token: a given one is stored, a stored one is used as it is and not
// written again, a fresh one is stored; and what is stored survives a power
// cut, the folder made for it included.
TEST(StartUp, SettlesTheTokenDurably) {
  const Path dir = "/home/u/.local/share/brindlex";
  struct Case {
    const char* what;
    std::optional<std::string> stored, given;
  };
  for (const Case& c :
       {Case{"first start", std::nullopt, std::nullopt}, Case{"stored token", "kept-token", std::nullopt},
        Case{"given token", "kept-token", "given-token"}}) {
    testing::SimFs disk;
    disk.put("/home/u/.profile", "");
    if (c.stored) disk.put(dir / "auth.json", fmt::format(R"({{"token": " {} "}})", *c.stored));
    App app = test::test_app(dir);
    app.restore_retry_pause = std::chrono::milliseconds(0);
    ASSERT_TRUE(app.start_up(disk, c.given)) << c.what;
    std::string token = app.token();
    if (c.given) {
      EXPECT_EQ(token, *c.given) << c.what;
    } else if (c.stored) {
      EXPECT_EQ(token, *c.stored) << c.what;
      EXPECT_EQ(disk.get(dir / "auth.json"), R"({"token": " kept-token "})") << c.what;  // not written again
    } else {
      EXPECT_EQ(token.size(), 64u) << c.what;
    }
    EXPECT_FALSE(app.warning) << c.what << ": " << app.warning.value_or("");
    disk.power_cut();
    EXPECT_EQ(*load_saved_token(disk, dir), token) << c.what;
  }
}

// A start given the token that auth.json holds (as a start reads it:
// trimmed) writes nothing, so a disk that is full cannot make it warn of a
// token that is stored. Any other given token is written, and warned of when
// that fails; so is the same one when the disk fails to read the file.
TEST(StartUp, WritesAGivenTokenOnlyWhenTheFileDoesNotHoldIt) {
  const Path dir = "/d";
  const std::string padded = R"({"token": " kept-token "})";
  struct Case {
    const char* what;
    std::string given;
    bool full = false;
    bool unreadable = false;
    bool written = false;  // auth.json holds the given token, as written
    bool warned = false;
  };
  for (const Case& c : {
           Case{"the stored token", "kept-token"},
           Case{"the stored token on a full disk", "kept-token", /*full=*/true},
           Case{"another token", "other-token", false, false, /*written=*/true},
           Case{"another token on a full disk", "other-token", true, false, false, /*warned=*/true},
           Case{"the stored token, unreadable", "kept-token", false, /*unreadable=*/true, /*written=*/true},
       }) {
    testing::SimFs disk;
    disk.put(dir / "auth.json", padded);
    // What a full disk would refuse besides the token file is there already.
    disk.put(dir / kDataLockName, "");
    ASSERT_TRUE(Autosave::open(disk, dir / "autosave").ok());
    TokenUnreadableFs unreadable(disk, /*look=*/false);
    FileSystem& fs = c.unreadable ? static_cast<FileSystem&>(unreadable) : disk;
    if (c.full) disk.full_from(disk.ops());
    App app = test::test_app(dir);
    app.restore_retry_pause = std::chrono::milliseconds(0);
    ASSERT_TRUE(app.start_up(fs, c.given)) << c.what;
    EXPECT_EQ(app.token(), c.given) << c.what;
    EXPECT_EQ(app.warning, c.warned ? std::optional<std::string>(kTokenNotSavedNotice) : std::nullopt)
        << c.what;
    disk.power_cut();
    EXPECT_EQ(disk.get(dir / "auth.json"), c.written ? fmt::format(R"({{"token":"{}"}})", c.given) : padded)
        << c.what;
  }
}

// A token file the disk fails to read, even when asked again, may hold the
// token the user's clients know: it stays as it is, and the start goes on
// with a fresh token for this run only, and says so.
TEST(StartUp, KeepsAStoredTokenTheDiskWillNotRead) {
  testing::SimFs disk;
  disk.put("/d/auth.json", R"({"token": "kept"})");
  for (bool look : {true, false}) {
    TokenUnreadableFs failing(disk, look);
    App app = test::test_app("/d");
    app.restore_retry_pause = std::chrono::milliseconds(0);
    ASSERT_TRUE(app.start_up(failing, std::nullopt));
    EXPECT_EQ(app.token().size(), 64u);
    EXPECT_EQ(disk.get("/d/auth.json"), R"({"token": "kept"})");
    EXPECT_EQ(app.warning, std::string(kTokenNotSavedNotice));
  }
}

// What a process that ended before it committed left staged in the data
// folder and in "jars" is taken away by the next start; nothing else is.
TEST(StartUp, TakesAwayStagedFilesLeftBehind) {
  testing::SimFs disk;
  const char* left[] = {"/d/.auth.json.12.3.tmp", "/d/jars/.a.jar.4242.17.tmp",
                        "/d/.minecraft-1.21.1-client.jar.1.0.tmp"};
  const char* kept[] = {"/d/notes.tmp",          "/d/.x.tmp",
                        "/d/.auth.json.12.tmp",  "/d/..1.2.tmp",
                        "/d/jars/a.jar.1.2.tmp", "/d/jars/.a.jar.x.2.tmp"};
  for (const char* p : left) disk.put(p, "x");
  for (const char* p : kept) disk.put(p, "x");
  App app = test::test_app("/d");
  ASSERT_TRUE(app.start_up(disk, std::nullopt));
  for (const char* p : left) EXPECT_FALSE(disk.exists(p)) << p;
  for (const char* p : kept) EXPECT_TRUE(disk.exists(p)) << p;
}

// The environment is changed only while no other thread of the test runs.
class EnvGuard {
 public:
  explicit EnvGuard(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  ~EnvGuard() {
    for (auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Dirs, FollowTheXdgRules) {
  {
    EnvGuard env({{"XDG_DATA_HOME", "/data/home"}, {"HOME", "/home/u"}, {"XDG_DOCUMENTS_DIR", "/docs"}});
    EXPECT_EQ(data_dir(), Path("/data/home/brindlex"));
    EXPECT_EQ(documents_dir(), Path("/docs"));
  }
  {
    EnvGuard env({{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}, {"XDG_DOCUMENTS_DIR", nullptr}});
    EXPECT_EQ(data_dir(), Path("/home/u/.local/share/brindlex"));
    EXPECT_EQ(documents_dir(), Path("/home/u/Documents"));
  }
  {
    EnvGuard env({{"XDG_DATA_HOME", ""}, {"HOME", "/h"}, {"XDG_DOCUMENTS_DIR", ""}});
    EXPECT_EQ(data_dir(), Path("/h/.local/share/brindlex"));
    EXPECT_EQ(documents_dir(), Path("/h/Documents"));
  }
}

// The claim makes every missing level private, tightens a folder others
// may use, and holds the folder against a second claim until it is dropped.
TEST(Dirs, ClaimMakesTheFolderPrivateAndHoldsIt) {
  TempDir tmp;
  Path dir = tmp.path() / "share" / "brindlex";
  mode_t old_mask = ::umask(0);
  auto claim = claim_data_dir(posix_fs(), dir);
  ::umask(old_mask);
  ASSERT_TRUE(claim) << claim.error();
  EXPECT_EQ(mode_of(tmp.path() / "share"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / kDataLockName), 0600u);

  auto second = claim_data_dir(posix_fs(), dir);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), FsCode::Busy);
  claim->reset();
  EXPECT_TRUE(claim_data_dir(posix_fs(), dir));

  for (mode_t open_mode : {mode_t(0777), mode_t(0755), mode_t(0750), mode_t(02770)}) {
    ASSERT_EQ(::chmod(dir.c_str(), open_mode), 0);
    EXPECT_TRUE(claim_data_dir(posix_fs(), dir)) << std::oct << open_mode;
    EXPECT_EQ(mode_of(dir), (open_mode & 07000) | 0700u) << std::oct << open_mode;
  }
}

TEST(Dirs, ClaimRefusesWhatIsNotAFolderAndFollowsNoLockLink) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(claim_data_dir(posix_fs(), tmp.path() / "file"));
  EXPECT_FALSE(claim_data_dir(posix_fs(), tmp.path() / "file" / "brindlex"));
  EXPECT_EQ(read_text(tmp.path() / "file"), "x");

  Path dir = tmp.path() / "brindlex";
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(tmp.path() / "target", dir / kDataLockName);
  auto claim = claim_data_dir(posix_fs(), dir);
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().code(), FsCode::Busy);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "target")));
}

// The autosave is opened only while the data folder is this App's; a second
// App on the same folder opens nothing and says why.
TEST(Dirs, AutosaveOpensOnlyWithTheFolderHeld) {
  TempDir tmp;
  App first = test::test_app(tmp.path());
  ASSERT_TRUE(first.open_autosave());
  EXPECT_TRUE(first.data_lock);
  App second = test::test_app(tmp.path());
  auto opened = second.open_autosave();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().display().find(std::string(kDataLockName)), std::string::npos) << opened.error();
  EXPECT_FALSE(second.persistence);
  EXPECT_FALSE(second.store);
  first.data_lock.reset();
  first.store.reset();
  EXPECT_TRUE(second.open_autosave());
}

}  // namespace
}  // namespace brindlex
