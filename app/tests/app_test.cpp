/*
 * Tests the App's own state, its notices and its token and session files, each test on a fresh App
 * that no other test shares. The notice tests set or build `warning` and check the exact text that
 * comes out. The rotation tests read the reply body and then the data directory, a real temporary
 * one or a simulated disk. That simulated disk refuses renaming onto one chosen file name, so each
 * stored file can fail on its own.
 */
#include "app.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app_fixture.h"
#include "sim_fs.h"

namespace brindlex {
namespace {

using test::read_text;
using test::TempDir;

// A fresh App: an empty 16×16×16 volume at revision 0, no warning, no persistence, no catalogue or
// pack, the default camera, and an epoch and gate at zero with no barrier.
TEST(App, NewAppState) {
  App app("tok");
  EXPECT_EQ(app.document.volume.size, (Pos{16, 16, 16}));
  EXPECT_EQ(app.document.volume.store.count(), 0u);
  EXPECT_EQ(app.document.revision(), 0u);
  EXPECT_FALSE(app.warning);
  EXPECT_EQ(app.port, 0);
  EXPECT_FALSE(app.persistence);
  EXPECT_FALSE(app.registry.is_loaded());
  EXPECT_FALSE(app.registry_dump);
  EXPECT_TRUE(app.jars.empty());
  EXPECT_TRUE(app.pack.blocks.empty());
  EXPECT_TRUE(app.pack.textures.empty());
  EXPECT_EQ(app.camera, (Camera{0.9f, 0.55f, 28.0f, {8.0f, 4.0f, 8.0f}}));
  EXPECT_FALSE(app.viewport);
  EXPECT_EQ(app.epoch, 0u);
  EXPECT_EQ(app.gate.epoch(), 0u);
  EXPECT_EQ(app.gate.durable_revision(), 0u);
  EXPECT_FALSE(app.gate.barrier());
  EXPECT_FALSE(app.replacing);
  EXPECT_FALSE(app.saver_started);
  EXPECT_EQ(app.token(), "tok");
  EXPECT_EQ(App::brand_name(), "Brindlex");
}

// Notices join with one space, and a notice that is already there is not added again, so adding
// "A." twice leaves "A.".
TEST(App, NoticeRule) {
  App app("t");
  app.add_notice("A.");
  EXPECT_EQ(app.warning, "A.");
  app.add_notice("A.");
  EXPECT_EQ(app.warning, "A.");
  app.add_notice("B.");
  EXPECT_EQ(app.warning, "A. B.");
  app.add_notice("B.");
  EXPECT_EQ(app.warning, "A. B.");
}

TEST(App, SaveFailureNoticeRemoval) {
  const std::string notice(kSaveFailureNotice);
  // The save-failure notice is removed only where it stands as a sentence of its own, between
  // spaces or at either end. A warning left blank by the removal becomes no warning at all.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {notice, std::nullopt},
      {"Other. " + notice, "Other."},
      {notice + " Other.", "Other."},             // a notice raised after it
      {"One. " + notice + " Two.", "One. Two."},  // between two others
      {"Other." + notice, "Other." + notice},     // not a sentence of its own
      {notice + "Other.", notice + "Other."},
      {" " + notice, std::nullopt},  // the rest is blank
      {"Other.", "Other."},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [before, after] : cases) {
    App app("t");
    app.warning = before;
    app.clear_save_failure();
    EXPECT_EQ(app.warning, after) << before.value_or("(none)");
  }
  // Noting the save failure twice still leaves the notice once.
  App app("t");
  app.note_save_failure();
  app.note_save_failure();
  EXPECT_EQ(app.warning, notice);
}

TEST(App, PortMoveNotice) {
  App app("t");
  app.warning = "Earlier.";
  app.note_port_move(43124, 43125);
  EXPECT_EQ(app.warning, "Earlier. Brindlex is using port 43125 because 43124 was already in use.");
  // The same move noted again adds nothing, by the same rule that add_notice keeps.
  app.note_port_move(43124, 43125);
  EXPECT_EQ(app.warning, "Earlier. Brindlex is using port 43125 because 43124 was already in use.");
}

TEST(App, RotationWithoutPersistenceWritesNothing) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  app.port = 43124;
  // The holder is copied before the rotation, so the check below shows that the copy and the App
  // share one token rather than each holding its own.
  auto holder = app.token_holder;
  HttpResponse r = app.rotate_token();
  ASSERT_EQ(r.status, 200);
  auto body = read_json_body(r.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["ok"], true);
  std::string fresh = (*body)["token"];
  EXPECT_EQ(fresh.size(), 64u);
  EXPECT_EQ(holder->get(), fresh);  // the front end's copy sees it at once
  // With persistence off the rotation still answers 200 with a 64-character token, and the data
  // directory stays empty.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(App, RotationWithPersistenceStoresTokenAndSession) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  app.persistence = true;
  app.port = 5000;
  HttpResponse r = app.rotate_token();
  // With persistence on, session.json holds exactly the port and the new token as compact JSON,
  // and no warning is raised or returned.
  std::string fresh = (*read_json_body(r.body))["token"];
  EXPECT_EQ(*load_saved_token(posix_fs(), tmp.path()), fresh);
  EXPECT_EQ(read_text(tmp.path() / "session.json"), R"({"port":5000,"token":")" + fresh + R"("})");
  EXPECT_FALSE(app.warning);
  EXPECT_EQ(r.body.find("warning"), std::string::npos);
}

TEST(App, FailedRotationSaysSo) {
  TempDir tmp;
  std::ofstream(tmp.path() / "blocker") << "x";
  // The data directory would lie under a regular file, so it cannot be created and the token file
  // cannot be written.
  App app = test::test_app(tmp.path() / "blocker" / "brindlex");  // cannot be made
  app.persistence = true;
  app.port = 5000;
  HttpResponse r = app.rotate_token();
  ASSERT_EQ(r.status, 200);
  auto body = *read_json_body(r.body);
  EXPECT_EQ(body["warning"], std::string(kTokenNotSavedNotice));
  EXPECT_EQ(app.warning, std::string(kTokenNotSavedNotice));
  // The failed save is only reported: the reply is still 200, and the new token is the one in
  // force in memory.
  EXPECT_EQ(app.token(), body["token"].get<std::string>());  // in force in memory all the same
  // Once a rotation is stored again, the notice goes.
  app.data_dir = tmp.path() / "ok";
  app.rotate_token();
  EXPECT_FALSE(app.warning);
}

// A disk on which renaming onto one file name fails.
class RefusesRenameOnto : public ForwardingFs {
 public:
  RefusesRenameOnto(FileSystem& target, std::string name) : ForwardingFs(target), name_(std::move(name)) {}
  FsResult<> rename(const Path& from, const Path& to) override {
    // Only the final name is compared, so a rename onto that name fails in any directory, while
    // other renames pass through to the wrapped disk.
    if (to.filename() == name_) return FsError::io_error("cannot rename: simulated");
    return ForwardingFs::rename(from, to);
  }

 private:
  std::string name_;
};

// The warning tells of the token file alone: a session file that could not
// be written leaves the stored token stored, and the answer says so; a token
// file that could not be written is said, while the session file already
// names the token the server now takes.
TEST(App, RotationWarnsOfTheTokenFileAlone) {
  // One round refuses session.json and the other auth.json; each round checks what the simulated
  // disk holds after its power cut.
  for (const char* refused : {"session.json", "auth.json"}) {
    testing::SimFs sim;
    RefusesRenameOnto disk(sim, refused);
    App app = test::test_app("/d");
    app.persistence = true;
    app.data_fs = &disk;
    app.port = 5000;
    HttpResponse r = app.rotate_token();
    ASSERT_EQ(r.status, 200) << refused;
    auto body = *read_json_body(r.body);
    std::string fresh = body["token"];
    sim.power_cut();
    // A refused session.json raises no warning, and the token file still holds the new token. A
    // refused auth.json gives the warning and no loaded token, yet session.json already names the
    // new token.
    if (std::string_view(refused) == "session.json") {
      EXPECT_FALSE(body.contains("warning")) << r.body;
      EXPECT_EQ(*load_saved_token(sim, "/d"), fresh);
    } else {
      EXPECT_EQ(body["warning"], std::string(kTokenNotSavedNotice)) << r.body;
      EXPECT_EQ(*load_saved_token(sim, "/d"), std::nullopt);
      EXPECT_EQ(sim.get("/d/session.json"), fmt::format(R"({{"port":5000,"token":"{}"}})", fresh));
    }
  }
}

TEST(App, SessionNeedsPortAndToken) {
  TempDir tmp;
  App app = test::test_app(tmp.path());
  // With port 0 persist_session succeeds but writes no file. It writes nothing with an empty token
  // either, and writes the file only once port and token are both set.
  ASSERT_TRUE(app.persist_session().ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "session.json"));
  app.port = 80;
  app.token_holder->set("");
  ASSERT_TRUE(app.persist_session().ok());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "session.json"));
  app.token_holder->set("t");
  ASSERT_TRUE(app.persist_session().ok());
  EXPECT_EQ(read_text(tmp.path() / "session.json"), R"({"port":80,"token":"t"})");
}

TEST(App, ShareSetsTheSelfReference) {
  AppRef shared = share_app(App("t"));
  // The lock is held while self_ref is read. The weak reference must lock to the very object that
  // share_app returned.
  std::lock_guard<std::mutex> lock(shared->lock);
  EXPECT_EQ(shared->app.self_ref.lock(), shared);
}

}  // namespace
}  // namespace brindlex
