/*
 * Checks that the document summary JSON starts with a fresh App's defaults, then follows fills,
 * placements, selection, undo and a noted save failure.
 */
#include <gtest/gtest.h>

#include "app.h"
#include "app_fixture.h"

namespace brindlex {
namespace {

TEST(Summary, NewDocument) {
  App app("t");
  EXPECT_EQ(
      json_text(app.document_json()),
      R"({"author":"Brindlex","blockCount":0,"blockList":0,"canRedo":false,"canUndo":false,)"
      R"("historyBytes":0,"historyTrimmed":false,"lastChanged":0,"materials":[],"name":"Untitled build",)"
      R"("revision":0,"selection":null,"size":[16,16,16],"undoBudget":536870912,"warning":null})");
}

TEST(Summary, FollowsEditsUndoAndWarning) {
  test::TempDir tmp;
  App app = test::test_app(tmp.path());
  ASSERT_TRUE(
      app.apply_edit("fill", *read_json_body(R"({"box":[0,0,0,1,0,1],"id":"minecraft:stone"})")).ok());
  // The short id "dirt" is reported below as "minecraft:dirt", next to the four stone blocks the
  // fill made.
  ASSERT_TRUE(app.apply_edit("place", *read_json_body(R"({"x":5,"y":5,"z":5,"id":"dirt"})")).ok());
  ASSERT_TRUE(app.apply_edit("select", *read_json_body(R"({"box":[9,9,9,2,3,4]})")).ok());
  JsonValue s = app.document_json();
  EXPECT_EQ(s.size(), 15u);
  EXPECT_EQ(s["blockCount"], 5);
  EXPECT_EQ(s["blockList"], 4);
  // Fill and place each raise the revision, and the selection does not, so three edits give 2.
  EXPECT_EQ(s["revision"], 2);
  EXPECT_EQ(s["canUndo"], true);
  EXPECT_EQ(s["lastChanged"], 1);
  EXPECT_EQ(json_text(s["materials"]),
            R"([{"count":4,"id":"minecraft:stone"},{"count":1,"id":"minecraft:dirt"}])");
  // The selection box was given with its larger corner first and comes back with the smaller
  // corner first.
  EXPECT_EQ(json_text(s["selection"]), "[2,3,4,9,9,9]");
  EXPECT_GT(s["historyBytes"].get<uint64_t>(), 0u);

  ASSERT_TRUE(app.document.undo().ok());
  app.note_save_failure();
  s = app.document_json();
  // An undo counts as a new revision, taking it from 2 to 3, and makes redo possible.
  EXPECT_EQ(s["revision"], 3);
  EXPECT_EQ(s["canRedo"], true);
  EXPECT_EQ(s["warning"], std::string(kSaveFailureNotice));
}

}  // namespace
}  // namespace brindlex
