#include "platform/fs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "alloc_fault.h"
#include "sim_fs.h"

namespace brindlex {
namespace {

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string text_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

unsigned mode_of(const Path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The outcome of an operation without its value.
template <class T>
FsResult<> status(FsResult<T> r) {
  if (r) return {};
  return std::move(r).error();
}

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
  EXPECT_EQ(second.error().code(), FsCode::Busy);
  first->reset();
  EXPECT_TRUE(posix_fs().lock_exclusive(tmp.path() / "lock"));
}

// Memory running out while a lock is taken leaves nothing held: the same
// process takes it again at once. (A descriptor left open would keep the
// lock, and the folder it guards, for the rest of the process.)
TEST(PosixFs, ALockThatRanOutOfMemoryIsNotHeld) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  TempDir tmp;
  testing::SimFs sim;
  for (FileSystem* fs : {&posix_fs(), static_cast<FileSystem*>(&sim)}) {
    Path path = fs == &sim ? Path("/lock") : tmp.path() / "lock";
    uint64_t runs = testing::fail_each_allocation(
        [&] {
          try {
            auto lock = fs->lock_exclusive(path);
          } catch (const std::bad_alloc&) {
          }
        },
        [&](uint64_t n, bool) {
          auto again = fs->lock_exclusive(path);
          EXPECT_TRUE(again) << (fs == &sim ? "sim" : "posix") << ", allocation " << n << ": "
                             << again.error().text();
        });
    EXPECT_GE(runs, 2u);
  }
}

// A listing that runs out of memory half way holds no descriptor after.
TEST(PosixFs, AListingThatRanOutOfMemoryHoldsNoDescriptor) {
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  TempDir tmp;
  for (int i = 0; i < 8; ++i) std::ofstream(tmp.path() / fmt::format("f{}", i)) << i;
  auto descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator());
  };
  const auto before = descriptors();
  uint64_t runs = testing::fail_each_allocation(
      [&] {
        try {
          auto listed = posix_fs().list(tmp.path(), false);
        } catch (const std::bad_alloc&) {
        }
      },
      [&](uint64_t n, bool) { EXPECT_EQ(descriptors(), before) << "allocation " << n; });
  EXPECT_GE(runs, 3u);
}

// A link planted where a lock file goes is not followed: its target is never
// created.
TEST(PosixFs, LockFileLinkIsNotFollowed) {
  TempDir tmp;
  std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "lock");
  auto lock = posix_fs().lock_exclusive(tmp.path() / "lock");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().code(), FsCode::IoError);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "target")));
}

// Everything the file system makes is private to its user, whatever the
// file-creation mask: each missing level of a folder 0700, each file 0600.
TEST(PosixFs, MakesPrivateFoldersAndFilesWhateverTheMask) {
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    TempDir tmp;
    mode_t old = ::umask(mask);
    FileSystem& fs = posix_fs();
    Path deep = tmp.path() / "a" / "b" / "c";
    EXPECT_TRUE(fs.create_dirs(deep));
    EXPECT_TRUE(fs.create_dir(deep / "d"));
    EXPECT_TRUE(fs.write_file(deep / "f", bytes_of("x"), true));
    EXPECT_TRUE(fs.append_file(deep / "g", bytes_of("x")));
    EXPECT_TRUE(atomic_write(fs, deep / "h", bytes_of("x")));
    EXPECT_TRUE(fs.lock_exclusive(deep / "lock"));
    ::umask(old);
    for (const char* dir : {"a", "a/b", "a/b/c", "a/b/c/d"})
      EXPECT_EQ(mode_of(tmp.path() / dir), 0700u) << dir << " with mask " << std::oct << mask;
    for (const char* file : {"f", "g", "h", "lock"})
      EXPECT_EQ(mode_of(deep / file), 0600u) << file << " with mask " << std::oct << mask;
  }
}

TEST(PosixFs, CreateDirsOverExistingEntries) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  ASSERT_TRUE(fs.write_file(tmp.path() / "file", bytes_of("x"), false));
  EXPECT_TRUE(fs.create_dirs(tmp.path()));  // an existing folder is no error
  EXPECT_TRUE(fs.create_dirs(tmp.path() / "x" / "y" / ""));
  EXPECT_EQ(fs.stat(tmp.path() / "x" / "y")->kind, FileKind::Directory);
  EXPECT_FALSE(fs.create_dirs(tmp.path() / "file"));
  auto below = fs.create_dirs(tmp.path() / "file" / "sub");
  ASSERT_FALSE(below);
  EXPECT_NE(below.error().text().find("file"), std::string::npos) << below.error();
}

// Only a path that is not there is "not found"; a caller may delete or skip
// on that answer alone, so nothing else may look like it.
TEST(PosixFs, ErrorsKeepTheirKind) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  ASSERT_TRUE(fs.write_file(tmp.path() / "file", bytes_of("0123456789"), false));
  ASSERT_TRUE(fs.create_dirs(tmp.path() / "dir"));
  std::filesystem::create_symlink(tmp.path() / "loop", tmp.path() / "loop");
  struct Case {
    std::string what;
    FsResult<> result;
    FsCode code;
  } cases[] = {
      {"read a missing file", status(fs.read_file(tmp.path() / "nope", 100)), FsCode::NotFound},
      {"read below a file", status(fs.read_file(tmp.path() / "file" / "x", 100)), FsCode::NotFound},
      {"read a directory", status(fs.read_file(tmp.path() / "dir", 100)), FsCode::IoError},
      {"read past the bound", status(fs.read_file(tmp.path() / "file", 9)), FsCode::TooLarge},
      {"create an existing directory", fs.create_dir(tmp.path() / "dir"), FsCode::IoError},
      {"create below a missing one", fs.create_dir(tmp.path() / "a" / "b"), FsCode::NotFound},
      {"rename a missing file", fs.rename(tmp.path() / "nope", tmp.path() / "x"), FsCode::NotFound},
      {"remove a missing file", fs.remove(tmp.path() / "nope"), FsCode::NotFound},
      {"flush a missing directory", fs.sync_dir(tmp.path() / "nope"), FsCode::NotFound},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.what;
    EXPECT_EQ(c.result.error().code(), c.code) << c.what << ": " << c.result.error();
    EXPECT_EQ(c.result.error().kind(), CoreError::Kind::Io) << c.what;
  }
  // stat: missing is an answer, a path that cannot be examined is an error.
  EXPECT_EQ(fs.stat(tmp.path() / "nope")->kind, FileKind::Missing);
  EXPECT_EQ(fs.stat(tmp.path() / "file" / "x")->kind, FileKind::Missing);
  auto loop = fs.stat(tmp.path() / "loop");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code(), FsCode::IoError);
  EXPECT_TRUE(fs.create_dir(tmp.path() / "new"));
  EXPECT_EQ(fs.stat(tmp.path() / "new")->kind, FileKind::Directory);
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

// Names made in one directory since its last flush are lost independently:
// each can go alone, while a rename goes or stays whole.
TEST(SimFs, PowerCutLosesEachUnflushedEntryOnItsOwn) {
  testing::SimFs fs;
  ASSERT_TRUE(fs.create_dirs("/r/g1"));
  ASSERT_TRUE(fs.write_file("/r/old", bytes_of("o"), true));
  ASSERT_TRUE(fs.sync_dir("/"));
  ASSERT_TRUE(fs.sync_dir("/r"));
  ASSERT_TRUE(fs.sync_dir("/r/g1"));
  ASSERT_TRUE(fs.create_dir("/r/g1/chunks"));
  ASSERT_TRUE(fs.write_file("/r/g1/parent", bytes_of("p"), true));
  ASSERT_TRUE(fs.write_file("/r/g1/meta.bin", bytes_of("m"), true));
  ASSERT_TRUE(fs.rename("/r/old", "/r/new"));
  EXPECT_EQ(fs.unflushed_entries(),
            (std::vector<std::string>{"/r/g1/chunks", "/r/g1/meta.bin", "/r/g1/parent", "/r/new"}));
  for (const std::string& lost : fs.unflushed_entries()) {
    auto disk = fs.clone();
    disk->power_cut([&](const std::string& p) { return p == lost; });
    for (const char* p : {"/r/g1/chunks", "/r/g1/meta.bin", "/r/g1/parent"}) {
      EXPECT_EQ(disk->exists(p), lost != p) << lost << " lost: " << p;
    }
    EXPECT_EQ(disk->exists("/r/new"), lost != "/r/new") << lost;
    EXPECT_EQ(disk->exists("/r/old"), lost == "/r/new") << lost;
    EXPECT_TRUE(disk->unflushed_entries().empty());
  }
  auto none = fs.clone();
  none->power_cut([](const std::string&) { return false; });
  EXPECT_EQ(none->get("/r/g1/meta.bin"), "m");
  EXPECT_FALSE(none->exists("/r/old"));
  fs.power_cut();  // all of them
  EXPECT_FALSE(fs.exists("/r/g1/chunks"));
  EXPECT_FALSE(fs.exists("/r/new"));
  EXPECT_EQ(fs.get("/r/old"), "o");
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

  // An injected failure is a disk error, also for stat: never "missing".
  fs.clear_faults();
  fs.fail_at(fs.ops());
  auto st = fs.stat("/a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code(), FsCode::IoError);
  EXPECT_EQ(fs.stat("/a")->kind, FileKind::Directory);
  EXPECT_EQ(fs.read_file("/nope", 10).error().code(), FsCode::NotFound);
}

// A full disk refuses what needs room and nothing else, and frees itself at
// the operation given.
TEST(SimFs, AFullDiskRefusesOnlyWhatNeedsRoom) {
  testing::SimFs fs;
  ASSERT_TRUE(fs.create_dirs("/r/d"));
  ASSERT_TRUE(fs.write_file("/r/old", bytes_of("old"), true));
  ASSERT_TRUE(fs.write_file("/r/lock", bytes_of(""), true));
  fs.full_from(fs.ops(), fs.ops() + 11);
  auto no_room = [](const FsResult<>& r) {
    return !r && r.error().code() == FsCode::IoError && r.error().text().find("No space left") != std::string::npos;
  };
  EXPECT_TRUE(no_room(fs.write_file("/r/new", bytes_of("n"), true)));
  EXPECT_EQ(fs.get("/r/new"), "");  // made, and nothing written
  EXPECT_TRUE(no_room(fs.append_file("/r/old", bytes_of("more"))));
  EXPECT_TRUE(no_room(fs.create_dir("/r/e")));
  EXPECT_TRUE(no_room(fs.link("/r/old", "/r/linked")));
  EXPECT_TRUE(fs.create_dirs("/r/d"));  // nothing to make
  EXPECT_TRUE(fs.lock_exclusive("/r/lock"));
  EXPECT_TRUE(fs.rename("/r/old", "/r/renamed"));
  EXPECT_TRUE(fs.sync_dir("/r"));
  EXPECT_TRUE(fs.read_file("/r/renamed", 10));
  EXPECT_TRUE(fs.remove("/r/new"));
  EXPECT_TRUE(fs.truncate_file("/r/renamed"));
  EXPECT_EQ(fs.ops(), fs.first_fault()->op + 11);
  EXPECT_TRUE(fs.create_dir("/r/e"));  // room again
  EXPECT_FALSE(fs.exists("/r/linked"));
}

// A disk of a size, armed at an operation: from then on it holds no more
// than it did, writes and appends fill what fits and fail, what is deleted
// is free again, a folder needs a free byte, and a link or an empty file
// needs none.
TEST(SimFs, ADiskOfASizeFreesWhatIsDeleted) {
  testing::SimFs fs;
  ASSERT_TRUE(fs.create_dirs("/r"));
  ASSERT_TRUE(fs.write_file("/r/old", bytes_of("0123456789"), true));
  fs.quota_from(fs.ops() + 1, /*slack=*/2);
  EXPECT_FALSE(fs.room_left());                                     // not armed yet
  ASSERT_TRUE(fs.write_file("/r/before", bytes_of("abcd"), true));  // the operation before
  auto no_room = [](const FsResult<>& r) {
    return !r && r.error().code() == FsCode::IoError &&
           r.error().text().find("No space left") != std::string::npos;
  };
  // Armed at the next call: 14 bytes held then, plus 2.
  EXPECT_TRUE(no_room(fs.write_file("/r/new", bytes_of("xyz"), true)));
  EXPECT_EQ(fs.get("/r/new"), "xy");  // what fitted
  EXPECT_EQ(fs.room_left(), 0u);
  EXPECT_TRUE(no_room(fs.append_file("/r/old", bytes_of("!"))));
  EXPECT_TRUE(no_room(fs.create_dir("/r/d")));
  EXPECT_TRUE(no_room(fs.create_dirs("/r/d/e")));
  EXPECT_TRUE(no_room(fs.write_new_file("/r/excl", bytes_of("1"), true, 0600)));
  EXPECT_FALSE(fs.exists("/r/excl"));
  EXPECT_TRUE(fs.link("/r/old", "/r/linked"));  // no byte more
  EXPECT_TRUE(fs.write_file("/r/empty", bytes_of(""), true));
  EXPECT_TRUE(fs.lock_exclusive("/r/lock"));
  EXPECT_TRUE(fs.rename("/r/before", "/r/after"));
  EXPECT_TRUE(fs.sync_dir("/r"));
  EXPECT_EQ(fs.used_bytes(), 16u);
  // A file kept by a second link frees nothing; its last name does.
  ASSERT_TRUE(fs.remove("/r/old"));
  EXPECT_EQ(fs.room_left(), 0u);
  ASSERT_TRUE(fs.remove("/r/linked"));
  EXPECT_EQ(fs.room_left(), 10u);
  EXPECT_TRUE(fs.create_dir("/r/d"));
  // Writing over a file frees what it held first.
  EXPECT_TRUE(fs.write_file("/r/after", bytes_of("0123456789abcd"), true));
  EXPECT_EQ(fs.room_left(), 0u);
  fs.clear_faults();
  EXPECT_FALSE(fs.room_left());
  EXPECT_TRUE(fs.append_file("/r/after", bytes_of("more")));
}

// A call that fails after its work: the work is done (a write only half).
TEST(SimFs, ACallThatLiesDidItsWork) {
  struct Case {
    const char* what;
    std::function<FsResult<>(testing::SimFs&)> call;
    std::function<bool(testing::SimFs&)> done;
  };
  const Case cases[] = {
      {"rename", [](auto& fs) { return fs.rename("/r/a", "/r/b"); },
       [](auto& fs) { return fs.exists("/r/b") && !fs.exists("/r/a"); }},
      {"link", [](auto& fs) { return fs.link("/r/a", "/r/b"); }, [](auto& fs) { return fs.get("/r/b") == "abcd"; }},
      {"write", [](auto& fs) { return fs.write_file("/r/c", bytes_of("123456"), true); },
       [](auto& fs) { return fs.get("/r/c") == "123"; }},
      {"append", [](auto& fs) { return fs.append_file("/r/a", bytes_of("efgh")); },
       [](auto& fs) { return fs.get("/r/a") == "abcdef"; }},
      {"remove", [](auto& fs) { return fs.remove("/r/a"); }, [](auto& fs) { return !fs.exists("/r/a"); }},
  };
  for (const Case& c : cases) {
    testing::SimFs fs;
    fs.put("/r/a", "abcd");
    fs.lie_at(fs.ops());
    auto r = c.call(fs);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), FsCode::IoError) << c.what;
    EXPECT_TRUE(c.done(fs)) << c.what;
    EXPECT_TRUE(fs.first_fault()) << c.what;
  }
  // A recursive delete lies at one of its removals, the tree's own first.
  {
    testing::SimFs fs;
    fs.put("/r/a", "abcd");
    fs.lie_at(fs.ops() + 1);
    EXPECT_FALSE(fs.remove_tree("/r"));
    EXPECT_FALSE(fs.exists("/r/a"));
    EXPECT_TRUE(fs.exists("/r"));
  }
  // One that only looks just fails.
  testing::SimFs fs;
  fs.put("/r/a", "abcd");
  fs.lie_at(fs.ops());
  EXPECT_FALSE(fs.read_file("/r/a", 10));
  EXPECT_TRUE(fs.read_file("/r/a", 10));
}

// A bad block: the path that failed keeps failing, other paths work.
TEST(SimFs, ABrokenPathKeepsFailing) {
  testing::SimFs fs;
  fs.put("/r/a", "a");
  fs.put("/r/b", "b");
  fs.break_at(fs.ops());
  EXPECT_FALSE(fs.read_file("/r/a", 10));
  EXPECT_TRUE(fs.read_file("/r/b", 10));
  EXPECT_FALSE(fs.read_file("/r/a", 10));
  EXPECT_FALSE(fs.stat("/r/a"));
  fs.clear_faults();
  EXPECT_TRUE(fs.read_file("/r/a", 10));
}

// The calls the data folder's own files need behave alike on the real disk
// and the in-memory one: an exclusive creation with the mode asked for, a
// folder made private, and a look at an entry itself with its owner and mode.
TEST(FileSystems, NewFilesPrivateFoldersAndEntries) {
  TempDir tmp;
  testing::SimFs sim;
  ASSERT_TRUE(sim.create_dirs("/data"));
  for (FileSystem* fs : {&posix_fs(), static_cast<FileSystem*>(&sim)}) {
    const char* which = fs == &sim ? "sim" : "posix";
    Path dir = fs == &sim ? Path("/data") : tmp.path();
    mode_t old = ::umask(0);
    EXPECT_TRUE(fs->write_new_file(dir / "new", bytes_of("abc"), true, 0640)) << which;
    ::umask(old);
    EXPECT_EQ(text_of(*fs->read_file(dir / "new", 10)), "abc") << which;
    auto again = fs->write_new_file(dir / "new", bytes_of("x"), true, 0600);
    ASSERT_FALSE(again) << which;
    EXPECT_EQ(again.error().code(), FsCode::IoError) << which;
    EXPECT_EQ(text_of(*fs->read_file(dir / "new", 10)), "abc") << which;  // never touched
    auto below = fs->write_new_file(dir / "none" / "f", bytes_of("x"), false, 0600);
    ASSERT_FALSE(below) << which;
    EXPECT_TRUE(below.error().not_found()) << which;

    auto file = fs->lstat(dir / "new");
    ASSERT_TRUE(file) << which;
    EXPECT_EQ(file->kind, FileKind::File) << which;
    EXPECT_EQ(file->mode, 0640u) << which;
    EXPECT_TRUE(file->owned) << which;
    EXPECT_EQ(fs->lstat(dir / "missing")->kind, FileKind::Missing) << which;
    EXPECT_EQ(fs->lstat(dir / "new" / "below")->kind, FileKind::Missing) << which;

    ASSERT_TRUE(fs->create_dirs(dir / "open")) << which;
    if (fs == &posix_fs()) {
      ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    }
    EXPECT_TRUE(fs->make_private(dir / "open")) << which;
    EXPECT_EQ(fs->lstat(dir / "open")->mode, 0700u) << which;
    EXPECT_EQ(fs->lstat(dir / "open")->kind, FileKind::Directory) << which;
    EXPECT_FALSE(fs->make_private(dir / "new")) << which;
    auto missing = fs->make_private(dir / "missing");
    ASSERT_FALSE(missing) << which;
    EXPECT_TRUE(missing.error().not_found()) << which;
  }
}

// No link is followed: a dangling one counts as something there, and lstat
// tells of the link, not of what it points at.
TEST(PosixFs, NewFilesAndEntriesFollowNoLink) {
  TempDir tmp;
  FileSystem& fs = posix_fs();
  std::filesystem::create_symlink(tmp.path() / "target", tmp.path() / "link");
  EXPECT_FALSE(fs.write_new_file(tmp.path() / "link", bytes_of("x"), true, 0600));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "target")));
  ASSERT_TRUE(fs.write_new_file(tmp.path() / "target", bytes_of("x"), true, 0600));
  EXPECT_EQ(fs.lstat(tmp.path() / "link")->kind, FileKind::Other);
  EXPECT_EQ(fs.stat(tmp.path() / "link")->kind, FileKind::File);
}

// Folders made on the way to a file are flushed into their parents, so a
// power cut keeps the flushed file with the folders that lead to it; plain
// create_dirs promises no such thing.
TEST(CreateDirsDurably, NewFoldersSurviveAPowerCut) {
  for (bool durably : {false, true}) {
    testing::SimFs sim;
    sim.put("/home/keep", "x");  // /home is on the disk already
    for (const Path& dir : {Path("/home/a/b"), Path("rel/c")}) {
      ASSERT_TRUE(durably ? create_dirs_durably(sim, dir) : sim.create_dirs(dir));
      ASSERT_TRUE(atomic_write(sim, dir / "f", bytes_of("data")));
    }
    sim.power_cut();
    EXPECT_EQ(sim.get("/home/a/b/f"), durably ? std::optional<std::string>("data") : std::nullopt);
    EXPECT_EQ(sim.get("rel/c/f"), durably ? std::optional<std::string>("data") : std::nullopt);
  }
  // What is there already costs no flush.
  testing::SimFs sim;
  ASSERT_TRUE(create_dirs_durably(sim, "/x/y"));
  uint64_t flushes = sim.flushes();
  ASSERT_TRUE(create_dirs_durably(sim, "/x/y"));
  EXPECT_EQ(sim.flushes(), flushes);
}

}  // namespace
}  // namespace brindlex
