// A process that edits and saves without pause is killed at arbitrary
// moments; every restart must restore the last acknowledged build or a later
// one, never less and never a torn one.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iterator>
#include <thread>

#include "app.h"
#include "app_fixture.h"

namespace brindlex {
namespace {

constexpr int kSide = 64;
Pos cell(uint64_t i) {
  return Pos{int32_t(i % kSide), int32_t((i / kSide) % kSide), int32_t(i / (kSide * kSide))};
}

// The child: restores what the folder holds, then places one block after
// another, reporting on `ack` the block count after each durable edit.
[[noreturn]] void run_child(const Path& dir, int ack) {
  App app = test::test_app(dir);
  if (!app.open_autosave().ok()) _exit(2);
  auto loaded = app.store->autosave.load_latest();
  if (loaded) {
    app.document = Document(loaded->volume.size);
    app.document.volume = std::move(loaded->volume);
  } else {
    app.document = Document(Pos{kSide, kSide, kSide});
  }
  app.start_epoch();
  uint64_t next = app.document.volume.store.count();
  AppRef shared = share_app(std::move(app));
  for (;; ++next) {
    Pos p = cell(next);
    std::string body = fmt::format(R"({{"op":"place","x":{},"y":{},"z":{},"id":"stone"}})", p.x, p.y, p.z);
    test::Published r = test::edit(*shared, body);
    if (r.reply.status != 200 || r.durability != Durability::Durable) _exit(3);
    uint64_t count = next + 1;
    if (::write(ack, &count, sizeof count) != sizeof count) _exit(4);
  }
}

TEST(KillTest, RestartRestoresTheAcknowledgedBuildOrLater) {
  test::TempDir tmp;
  // Moments spread over a child's life, from its start-up to a long run of
  // saves. A loaded machine may not let any child save within its moment,
  // so the last one is killed only once it has acknowledged an edit.
  const int delays_ms[] = {40, 15, 120, 70, 5, 200, 90, 30, 250, 10, 160, 55, 2, 110, 180, 25};
  uint64_t acknowledged = 0;
  for (const int& delay : delays_ms) {
    const bool last = &delay == &delays_ms[std::size(delays_ms) - 1];
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(tmp.path(), fds[1]);
    }
    ::close(fds[1]);
    if (last) {
      pollfd acked{fds[0], POLLIN, 0};
      EXPECT_EQ(::poll(&acked, 1, 60000), 1) << "the child acknowledged no edit within a minute";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    uint64_t count;
    while (::read(fds[0], &count, sizeof count) == ssize_t(sizeof count))
      acknowledged = std::max(acknowledged, count);
    ::close(fds[0]);

    auto restored = test::reload(tmp.path());
    if (acknowledged == 0 && !restored.ok()) continue;  // killed before the first save
    ASSERT_TRUE(restored.ok()) << restored.error();
    uint64_t blocks = restored->store.count();
    // Edits run one at a time, so at most the one in flight is there unacknowledged.
    EXPECT_GE(blocks, acknowledged) << "after a kill at " << delay << " ms";
    EXPECT_LE(blocks, acknowledged + 1);
    for (uint64_t i = 0; i < blocks; ++i) ASSERT_TRUE(restored->get(cell(i)).has_value()) << i;
    acknowledged = blocks;
  }
  EXPECT_GT(acknowledged, 0u);
  RecordProperty("blocks", std::to_string(acknowledged));
}

}  // namespace
}  // namespace brindlex
