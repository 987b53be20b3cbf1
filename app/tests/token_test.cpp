#include "token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "dirs.h"

namespace brindlex {
namespace {

using test::read_text;
using test::TempDir;
using test::write_text;

mode_t mode_of(const Path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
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
  auto saved = save_token(dir, "abc");
  ::umask(old_mask);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_text(dir / "auth.json"), R"({"token":"abc"})");
  EXPECT_EQ(mode_of(dir / "auth.json"), 0600u);
  EXPECT_EQ(load_saved_token(dir), "abc");
  EXPECT_FALSE(std::filesystem::exists(dir / "auth.json.tmp"));
}

TEST(Token, StaleWorldReadableTemporaryIsNotReused) {
  TempDir tmp;
  write_text(tmp.path() / "session.json.tmp", "old");
  ASSERT_EQ(::chmod((tmp.path() / "session.json.tmp").c_str(), 0644), 0);
  ASSERT_TRUE(save_session(tmp.path(), 43124, "tok").ok());
  EXPECT_EQ(read_text(tmp.path() / "session.json"), R"({"port":43124,"token":"tok"})");
  EXPECT_EQ(mode_of(tmp.path() / "session.json"), 0600u);
  // A link planted as the temporary file is replaced, not followed.
  write_text(tmp.path() / "victim", "keep");
  std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "auth.json.tmp");
  ASSERT_TRUE(save_token(tmp.path(), "t2").ok());
  EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
  EXPECT_EQ(load_saved_token(tmp.path()), "t2");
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
    EXPECT_EQ(load_saved_token(tmp.path()), want) << text.substr(0, 40);
  }
  EXPECT_EQ(load_saved_token(tmp.path() / "missing"), std::nullopt);
}

TEST(Token, SaveFailsWhenTheFolderCannotBeMade) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  EXPECT_FALSE(save_token(tmp.path() / "file" / "brindlex", "t").ok());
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

}  // namespace
}  // namespace brindlex
