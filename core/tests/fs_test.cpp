#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "sim_fs.h"

namespace brindlex {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bxfs-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const Path& path() const { return path_; }

 private:
  Path path_;
};

TEST(PosixFs, AtomicWriteCreatesParentsAndReplaces) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  Path target = tmp.path() / "a" / "b" / "current";
  ASSERT_TRUE(atomic_write(fs, target, bytes_of("1\n")));
  ASSERT_TRUE(atomic_write(fs, target, bytes_of("22\n")));
  auto read = fs.read_file(target, 100);
  ASSERT_TRUE(read);
  EXPECT_EQ(text_of(*read), "22\n");
  EXPECT_EQ(fs.stat(target.parent_path() / "current.tmp")->kind, FileKind::Missing);
  EXPECT_EQ(fs.stat(target)->kind, FileKind::File);
  EXPECT_EQ(fs.stat(target.parent_path())->kind, FileKind::Directory);
}

TEST(PosixFs, CreationModesFollowTheMask) {
  TempDir tmp;
  mode_t old = ::umask(022);
  ASSERT_TRUE(posix_fs().create_dirs(tmp.path() / "d"));
  ASSERT_TRUE(posix_fs().write_file(tmp.path() / "d" / "f", bytes_of("x"), true));
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp.path() / "d" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(PosixFs, ErrorsNameThePathAndReadsAreBounded) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  auto missing = fs.read_file(tmp.path() / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), CoreError::Kind::Io);
  EXPECT_NE(missing.error().text().find((tmp.path() / "nope").string()), std::string::npos);
  EXPECT_NE(missing.error().text().find("No such file"), std::string::npos);

  ASSERT_TRUE(fs.write_file(tmp.path() / "big", bytes_of("0123456789"), false));
  EXPECT_FALSE(fs.read_file(tmp.path() / "big", 9));
  EXPECT_TRUE(fs.read_file(tmp.path() / "big", 10));
}

TEST(PosixFs, ListsWithKindsAndTimesAndRemovesTrees) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  ASSERT_TRUE(fs.create_dirs(tmp.path() / "t" / "sub"));
  ASSERT_TRUE(fs.write_file(tmp.path() / "t" / "f", bytes_of("x"), false));
  ASSERT_TRUE(fs.link(tmp.path() / "t" / "f", tmp.path() / "t" / "g"));
  auto listed = fs.list(tmp.path() / "t", true);
  ASSERT_TRUE(listed);
  std::map<std::string, FileKind> kinds;
  for (const auto& e : *listed) {
    kinds[e.name] = e.kind;
    EXPECT_GT(e.mtime_ns, 0);
  }
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{
                       {"f", FileKind::File}, {"g", FileKind::File}, {"sub", FileKind::Directory}}));
  ASSERT_TRUE(fs.remove_tree(tmp.path() / "t"));
  EXPECT_EQ(fs.stat(tmp.path() / "t")->kind, FileKind::Missing);
  EXPECT_TRUE(fs.remove_tree(tmp.path() / "t"));  // already gone: no error
}

TEST(PosixFs, SecondLockHolderIsRefused) {
  TempDir tmp;
  auto first = posix_fs().lock_exclusive(tmp.path() / "lock");
  ASSERT_TRUE(first);
  auto second = posix_fs().lock_exclusive(tmp.path() / "lock");
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find("locked by another process"), std::string::npos);
  first->reset();
  EXPECT_TRUE(posix_fs().lock_exclusive(tmp.path() / "lock"));
}

// A file system whose rename fails: the temporary must not be left behind.
class FailingRename : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  FsResult<> rename(const Path& from, const Path&) override {
    return FsError::io_error("cannot rename " + from.string() + ": simulated");
  }
};

TEST(AtomicWrite, FailureRemovesTheTemporaryAndKeepsTheOldFile) {
  TempDir tmp;
  Path target = tmp.path() / "current";
  ASSERT_TRUE(atomic_write(posix_fs(), target, bytes_of("old\n")));
  FailingRename failing(posix_fs());
  auto r = atomic_write(failing, target, bytes_of("new\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CoreError::Kind::Io);
  EXPECT_EQ(posix_fs().stat(tmp.path() / "current.tmp")->kind, FileKind::Missing);
  EXPECT_EQ(text_of(*posix_fs().read_file(target, 100)), "old\n");
}

TEST(AtomicWrite, TemporaryNames) {
  EXPECT_EQ(temp_path_for("/r/current"), Path("/r/current.tmp"));
  EXPECT_EQ(temp_path_for("/r/g1/chunks/c_1_2_3.bin"), Path("/r/g1/chunks/c_1_2_3.bin.tmp"));
  EXPECT_EQ(temp_path_for(Path("/r/\xff\xfe")), Path("/r/chunk.bin.tmp"));
  EXPECT_EQ(temp_path_for(Path("/r/")), Path("/r/chunk.bin.tmp"));
}

// The power-cut model itself: only flushed contents and flushed entries stay.
TEST(SimFs, PowerCutKeepsOnlyWhatWasFlushed) {
  testing::SimFs fs;
  ASSERT_TRUE(fs.create_dirs("/r/d"));
  ASSERT_TRUE(fs.sync_dir("/"));
  ASSERT_TRUE(fs.sync_dir("/r"));
  ASSERT_TRUE(fs.write_file("/r/d/flushed-unnamed", bytes_of("a"), true));  // entry never flushed
  ASSERT_TRUE(fs.write_file("/r/named", bytes_of("b"), false));             // content never flushed
  ASSERT_TRUE(fs.write_file("/r/both", bytes_of("c"), true));
  ASSERT_TRUE(fs.sync_dir("/r"));
  ASSERT_TRUE(fs.write_file("/r/both", bytes_of("changed"), false));  // newer, unflushed
  ASSERT_TRUE(atomic_write(fs, "/r/atomic", bytes_of("d")));
  ASSERT_TRUE(fs.rename("/r/atomic", "/r/moved"));  // rename not flushed
  fs.power_cut();
  EXPECT_FALSE(fs.exists("/r/d/flushed-unnamed"));
  EXPECT_EQ(fs.get("/r/named"), "");
  EXPECT_EQ(fs.get("/r/both"), "c");
  EXPECT_EQ(fs.get("/r/atomic"), "d");
  EXPECT_FALSE(fs.exists("/r/moved"));
}

TEST(SimFs, FailAndCrashAtAnOperation) {
  testing::SimFs fs;
  fs.fail_at(1);
  EXPECT_TRUE(fs.create_dirs("/a"));
  EXPECT_FALSE(fs.create_dirs("/b"));
  EXPECT_TRUE(fs.create_dirs("/c"));
  fs.crash_at(fs.ops() + 1);
  EXPECT_TRUE(fs.create_dirs("/d"));
  EXPECT_FALSE(fs.create_dirs("/e"));
  EXPECT_FALSE(fs.create_dirs("/f"));
  EXPECT_TRUE(fs.crashed());
  EXPECT_FALSE(fs.exists("/b"));
  EXPECT_FALSE(fs.exists("/e"));
}

}  // namespace
}  // namespace brindlex
