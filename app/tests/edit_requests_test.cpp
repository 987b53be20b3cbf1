/*
 * Tests the readers that turn JSON edit arguments into coordinates, boxes, block states, filters
 * and mix settings, then drives App::apply_edit, region_text and the HTTP edit, mix, undo and redo
 * routes end to end. J parses a JSON literal with the same reader the routes use, and error_of
 * reduces any Result to "(ok)" or its display text, so most cases are tables of argument text and
 * expected outcome. The EditOps fixture gives each test a fresh App over its own temporary folder.
 * Its run helper applies one edit, and its at helper reads back the palette string stored at a
 * position.
 */
#include "edit_requests.h"

#include <gtest/gtest.h>

#include "app.h"
#include "app_fixture.h"
#include "size_estimate.h"

namespace brindlex {
namespace {

// A parse failure is recorded as a test failure, and a default JsonValue is returned so the case
// still runs and fails on its own expectation.
JsonValue J(std::string_view text) {
  auto v = read_json_body(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : JsonValue();
}

// The non-template overload is an exact match for Result<void>, so it is chosen over the template
// for that type.
std::string error_of(const Result<void>& r) { return r.ok() ? "(ok)" : r.error().display(); }
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "(ok)" : r.error().display();
}

// Whole-number doubles and the exact int32 bounds are accepted. Fractions, strings, null and
// booleans share the whole-number message. Whole values past the int32 limits, including 2^64 and
// 1e300, get the range message instead.
TEST(Readers, Coordinates) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"x":5.0})", "(ok)"},
      {R"({"x":-2147483648})", "(ok)"},
      {R"({"x":2147483647})", "(ok)"},
      {R"({"x":-2147483648.0})", "(ok)"},
      {R"({"x":5.5})", "x must be a whole number"},
      {R"({"x":"5"})", "x must be a whole number"},
      {R"({"x":null})", "x must be a whole number"},
      {R"({"x":true})", "x must be a whole number"},
      {R"({"x":3000000000})", "x is outside the coordinate range"},
      {R"({"x":-2147483649})", "x is outside the coordinate range"},
      {R"({"x":2147483648.0})", "x is outside the coordinate range"},
      {R"({"x":1e300})", "x is outside the coordinate range"},
      {R"({"x":18446744073709551616})", "x is outside the coordinate range"},
  };
  for (const auto& [args, want] : cases) {
    EXPECT_EQ(error_of(value_i32(J(args)["x"], "x")), want) << args;
  }
  // value_i32 also accepts a bare number, not only a field inside an object.
  EXPECT_EQ(*value_i32(J("5.0"), "x"), 5);
  EXPECT_EQ(*value_i32(J("-7"), "x"), -7);
  // Fields are read in x, y, z order and the first problem is reported. A JSON array is treated
  // like an object lacking every field, so it reports missing x.
  EXPECT_EQ(error_of(read_xyz_fields(J(R"({"y":1,"z":2})"), "x", "y", "z")), "missing x");
  EXPECT_EQ(error_of(read_xyz_fields(J(R"([1,2,3])"), "x", "y", "z")), "missing x");
  // x passes, so y's fraction is reported before z's absence is noticed.
  EXPECT_EQ(error_of(read_xyz_fields(J(R"({"x":1,"y":1.5})"), "x", "y", "z")), "y must be a whole number");
}

// Corners given from high to low still equal the box built from 0 and 9, so corner order in the
// fields does not matter.
TEST(Readers, Boxes) {
  Aabb want = Aabb::from_corners({0, 0, 0}, {9, 9, 9});
  EXPECT_EQ(*read_box(J(R"({"box":[0,0,0,9,9,9]})")), want);
  EXPECT_EQ(*read_box(J(R"({"x1":9,"y1":9,"z1":9,"x2":0,"y2":0,"z2":0})")), want);
  // A box array of the wrong length falls back to the corner fields, which makes the error name
  // x1. A wrongly typed element in a six-element array is reported under "box".
  EXPECT_EQ(error_of(read_box(J(R"({"box":[1,2,3]})"))), "missing x1");
  EXPECT_EQ(error_of(read_box(J(R"({"box":[0,0,"0",9,9,9]})"))), "box must be a whole number");
  // A box of another shape is ignored in favour of the corner fields.
  EXPECT_EQ(*read_box(J(R"({"box":"all","x1":0,"y1":0,"z1":0,"x2":9,"y2":9,"z2":9})")), want);
}

// The id is kept exactly as written, spaces included. Only string-valued properties survive, so
// "lit" (boolean) and "n" (number) are dropped.
TEST(Readers, StatesAndProperties) {
  auto s = read_state(J(R"({"id":" Stone ","properties":{"facing":"north","lit":true,"n":1}})"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->id, " Stone ");
  EXPECT_EQ(s->properties, (std::map<std::string, std::string>{{"facing", "north"}}));
  // A non-string id counts as missing, and a properties value that is not an object yields no
  // properties rather than an error.
  EXPECT_EQ(error_of(read_state(J(R"({"id":5})"))), "missing id");
  EXPECT_EQ(error_of(read_state(J(R"({})"))), "missing id");
  EXPECT_TRUE(read_state(J(R"({"id":"a","properties":[1]})"))->properties.empty());
}

TEST(Readers, FilterMirrorModeScaleSeed) {
  // A blank or null filter means no filter. A string filter is trimmed. Any other type is an
  // error.
  EXPECT_EQ(*read_filter(J(R"({"filter":"   "})")), std::nullopt);
  EXPECT_EQ(*read_filter(J(R"({"filter":null})")), std::nullopt);
  EXPECT_EQ(*read_filter(J(R"({"filter":" minecraft:dirt "})")), "minecraft:dirt");
  EXPECT_EQ(error_of(read_filter(J(R"({"filter":7})"))), "filter must be a block id");

  // Only the lowercase single-letter axis names are recognised. Anything else, including "X",
  // yields nullopt rather than an error.
  EXPECT_EQ(read_mirror(J(R"({"mirror":"x"})")), MirrorAxis::X);
  EXPECT_EQ(read_mirror(J(R"({"mirror":"z"})")), MirrorAxis::Z);
  EXPECT_EQ(read_mirror(J(R"({"mirror":"X"})")), std::nullopt);
  EXPECT_EQ(read_mirror(J(R"({"mirror":"xz"})")), std::nullopt);
  EXPECT_EQ(read_mirror(J(R"({"mirror":1})")), std::nullopt);

  // The mode defaults to sprinkled when it is absent or not a string. A string mode is trimmed and
  // compared without regard to case. Unknown names are refused.
  EXPECT_EQ(*read_mix_mode(J(R"({})")), MixMode::Sprinkled);
  EXPECT_EQ(*read_mix_mode(J(R"({"mode":3})")), MixMode::Sprinkled);
  EXPECT_EQ(*read_mix_mode(J(R"({"mode":" CLUMPY "})")), MixMode::Clumpy);
  EXPECT_EQ(error_of(read_mix_mode(J(R"({"mode":"patchy"})"))), "mix mode must be sprinkled or clumpy");

  // The scale defaults to 8 when absent or null, and any finite number passes at this level,
  // negatives and values near 2^64 included. Infinity and NaN cannot come from JSON text, so those
  // objects are built directly.
  EXPECT_EQ(*read_mix_scale(J(R"({})")), 8.0);
  EXPECT_EQ(*read_mix_scale(J(R"({"scale":null})")), 8.0);
  EXPECT_EQ(*read_mix_scale(J(R"({"scale":-3})")), -3.0);
  EXPECT_EQ(*read_mix_scale(J(R"({"scale":18446744073709551615})")), 18446744073709551615.0);
  EXPECT_EQ(error_of(read_mix_scale(J(R"({"scale":"4"})"))), "scale must be a number");
  JsonValue inf = JsonValue::object({{"scale", std::numeric_limits<double>::infinity()}});
  EXPECT_EQ(error_of(read_mix_scale(inf)), "scale must be a finite number");
  JsonValue nan = JsonValue::object({{"scale", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_EQ(error_of(read_mix_scale(nan)), "scale must be a finite number");

  // Negative seeds wrap to their two's-complement uint64, so -1 gives UINT64_MAX and -2.0 gives
  // 2^64-2. Whole doubles are accepted. 2^63 as a double saturates to INT64_MAX, and -2^63 keeps
  // INT64_MIN's bit pattern, while 1e19 is refused as out of range.
  const std::pair<const char*, uint64_t> seeds[] = {
      {R"({})", 0},
      {R"({"seed":null})", 0},
      {R"({"seed":-1})", UINT64_MAX},
      {R"({"seed":18446744073709551615})", UINT64_MAX},
      {R"({"seed":42.0})", 42},
      {R"({"seed":-2.0})", uint64_t(-2)},
      {R"({"seed":9223372036854775808.0})", uint64_t(INT64_MAX)},
      {R"({"seed":-9223372036854775808.0})", uint64_t(INT64_MIN)},
  };
  for (const auto& [args, want] : seeds) EXPECT_EQ(*read_seed(J(args)), want) << args;
  EXPECT_EQ(error_of(read_seed(J(R"({"seed":1.5})"))), "seed must be a whole number");
  EXPECT_EQ(error_of(read_seed(J(R"({"seed":"1"})"))), "seed must be a whole number");
  EXPECT_EQ(error_of(read_seed(J(R"({"seed":1e19})"))), "seed is outside the integer range");
}

// Each entry needs a string id and a numeric weight, checked in that order. An empty list is
// accepted, and negative weights pass the reader.
TEST(Readers, MixEntries) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "missing entries"},
      {R"({"entries":{"id":"a"}})", "entries must be a list of blocks"},
      {R"({"entries":[5]})", "missing id"},
      {R"({"entries":[{"weight":1}]})", "missing id"},
      {R"({"entries":[{"id":"a"}]})", "missing weight"},
      {R"({"entries":[{"id":"a","weight":"2"}]})", "weight must be a number"},
      {R"({"entries":[{"id":"a","weight":null}]})", "weight must be a number"},
      {R"({"entries":[]})", "(ok)"},
      {R"({"entries":[{"id":"a","weight":-1},{"id":"b","weight":2,"properties":{"p":"v"}}]})", "(ok)"},
  };
  for (const auto& [args, want] : cases) EXPECT_EQ(error_of(read_mix_entries(J(args))), want) << args;
  // An entry's properties become part of its block state.
  auto entries = read_mix_entries(
      J(R"({"entries":[{"id":"a","weight":-1},{"id":"b","weight":2,"properties":{"p":"v"}}]})"));
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].weight, -1.0);
  EXPECT_EQ((*entries)[1].state, BlockState("b", {{"p", "v"}}));
}

TEST(Readers, RotationsAndSizeAxes) {
  // Only integer-typed values count. A negative value, 1.0, and a string all give 0. 4294967297
  // (2^32+1) gives 1, so the value is reduced modulo 2^32.
  EXPECT_EQ(read_rotations(J(R"({"rotations":5})")), 5u);
  EXPECT_EQ(read_rotations(J(R"({"rotations":-1})")), 0u);
  EXPECT_EQ(read_rotations(J(R"({"rotations":1.0})")), 0u);
  EXPECT_EQ(read_rotations(J(R"({"rotations":"2"})")), 0u);
  EXPECT_EQ(read_rotations(J(R"({"rotations":4294967297})")), 1u);

  // An absent axis defaults to 16, and 524288 is the largest size accepted. Larger values, even
  // 1e300, get axis_limit_note. Zero and negatives ask for at least 1. Fractions, null, strings
  // and 2^63 get the plain whole-number message. This reader's error is already a string.
  const std::string note = axis_limit_note();
  const std::pair<const char*, std::string> cases[] = {
      {R"({"x":524288})", "524288"},
      {R"({"x":524288.0})", "524288"},
      {R"({})", "16"},
      {R"({"x":524289})", note},
      {R"({"x":1e300})", note},
      {R"({"x":0})", "size must be a whole number of at least 1"},
      {R"({"x":-4})", "size must be a whole number of at least 1"},
      {R"({"x":-1e300})", "size must be a whole number of at least 1"},
      {R"({"x":2.5})", "size must be a whole number"},
      {R"({"x":null})", "size must be a whole number"},
      {R"({"x":"8"})", "size must be a whole number"},
      {R"({"x":9223372036854775808})", "size must be a whole number"},
  };
  for (const auto& [args, want] : cases) {
    auto r = read_size_axis(J(args), "x");
    EXPECT_EQ(r.ok() ? std::to_string(*r) : r.error(), want) << args;
  }
}

// tmp must be declared before app, because members are initialised in declaration order and app is
// built from tmp.path().
class EditOps : public ::testing::Test {
 protected:
  std::string run(std::string_view op, std::string_view args) {
    return error_of(app.apply_edit(op, J(args)));
  }
  // Returns nullopt for an empty cell, otherwise the stored state's palette string.
  std::optional<std::string> at(Pos p) {
    auto b = app.document.volume.get(p);
    return b ? std::optional<std::string>(b->state.palette_string()) : std::nullopt;
  }
  test::TempDir tmp;
  App app = test::test_app(tmp.path());
};

TEST_F(EditOps, UnknownOpsAndReadingOrder) {
  // Op names are matched case-sensitively, and an empty name still yields the unknown-edit
  // message.
  EXPECT_EQ(run("Fill", "{}"), "unknown edit Fill");
  EXPECT_EQ(run("", "{}"), "unknown edit ");
  // The first failure wins, in reading order, and nothing changes.
  EXPECT_EQ(run("fill", R"({"x1":0,"id":5})"), "missing y1");
  EXPECT_EQ(run("fill", R"({"box":[0,0,0,1,1,1],"id":5})"), "missing id");
  // mode is read before scale, and seed before filter, so only the earlier error is reported.
  EXPECT_EQ(run("mix", R"({"box":[0,0,0,1,1,1],"entries":[],"mode":"bad","scale":"x"})"),
            "mix mode must be sprinkled or clumpy");
  EXPECT_EQ(run("mix", R"({"box":[0,0,0,1,1,1],"entries":[],"seed":1.5,"filter":7})"),
            "seed must be a whole number");
  EXPECT_EQ(run("place", R"({"x":1,"y":1,"z":1,"id":"stone","nbt":[1]})"), "nbt compound must be an object");
  // After every failure above the revision is still 0 and the store is still empty.
  EXPECT_EQ(app.document.revision(), 0u);
  EXPECT_EQ(app.document.volume.store.count(), 0u);
}

TEST_F(EditOps, EveryOpReachesTheDocument) {
  // A hollow 4x4x4 fill keeps only the shell: 64 cells minus the 2x2x2 interior of 8 leaves 56.
  EXPECT_EQ(run("fill", R"({"box":[0,0,0,3,3,3],"id":"minecraft:stone","mode":"hollow"})"), "(ok)");
  EXPECT_EQ(app.document.volume.store.count(), 56u);
  // The line reads its ends from the corner fields, so a non-array box is ignored. A bare id like
  // "dirt" is stored with the minecraft: prefix.
  EXPECT_EQ(run("line", R"({"x1":0,"y1":10,"z1":0,"x2":4,"y2":10,"z2":0,"id":"dirt","box":"ignored"})"),
            "(ok)");
  EXPECT_EQ(at({4, 10, 0}), "minecraft:dirt");
  // Properties appear in the palette string, and the typed nbt compound is kept on the placed
  // block.
  EXPECT_EQ(run("place", R"({"x":8,"y":8,"z":8,"id":"chest","properties":{"facing":"east"},
                             "nbt":{"Lock":{"t":"string","v":"k"}}})"),
            "(ok)");
  EXPECT_EQ(at({8, 8, 8}), "minecraft:chest[facing=east]");
  EXPECT_TRUE(app.document.volume.get({8, 8, 8})->nbt.has_value());
  EXPECT_EQ(run("break", R"({"x":8,"y":8,"z":8})"), "(ok)");
  EXPECT_EQ(at({8, 8, 8}), std::nullopt);
  // "stone" matches the minecraft:stone written by the fill, which becomes sand.
  EXPECT_EQ(run("replace", R"({"box":[0,0,0,15,15,15],"from":"stone","to":"sand"})"), "(ok)");
  EXPECT_EQ(at({0, 0, 0}), "minecraft:sand");
  // copy needs a selection. Selecting the two-cell row along x, then pasting with one rotation,
  // lays that row along z at the destination.
  EXPECT_EQ(run("copy", "{}"), "select a box before copying");
  EXPECT_EQ(run("select", R"({"box":[0,0,0,1,0,0]})"), "(ok)");
  EXPECT_EQ(run("copy", "{}"), "(ok)");
  EXPECT_EQ(run("paste", R"({"x":12,"y":0,"z":0,"rotations":1})"), "(ok)");
  EXPECT_EQ(at({12, 0, 0}), "minecraft:sand");
  EXPECT_EQ(at({12, 0, 1}), "minecraft:sand");  // turned a quarter
  // copy_paste_rotate takes its own box and a destination without a rotation, so the row stays
  // along x at height 14. All three dest fields are required.
  EXPECT_EQ(run("copy_paste_rotate", R"({"box":[0,0,0,1,0,0],"dest_x":0,"dest_y":14,"dest_z":0})"), "(ok)");
  EXPECT_EQ(at({1, 14, 0}), "minecraft:sand");
  EXPECT_EQ(run("copy_paste_rotate", R"({"box":[0,0,0,1,0,0],"dest_y":14})"), "missing dest_x");
  // clear:true drops the selection. A non-boolean clear falls through to reading a box, which
  // fails on x1.
  EXPECT_EQ(run("select", R"({"clear":true})"), "(ok)");
  EXPECT_FALSE(app.document.selection);
  EXPECT_EQ(run("select", R"({"clear":"yes"})"), "missing x1");
  // rotate, mirror and mix each succeed here, and together they raise the revision by exactly
  // three.
  uint64_t before = app.document.revision();
  EXPECT_EQ(run("rotate", "{}"), "(ok)");
  EXPECT_EQ(run("mirror", R"({"axis":"Z"})"), "(ok)");
  EXPECT_EQ(run("mix", R"({"box":[0,0,0,3,3,3],"entries":[{"id":"stone","weight":1},{"id":"dirt","weight":1}],
                          "mode":"clumpy","seed":7,"filter":"minecraft:sand"})"),
            "(ok)");
  EXPECT_EQ(app.document.revision(), before + 3);
}

// Extreme scales (zero, negative, huge, tiny and subnormal) must each end either refused with a
// message naming scale or completed.
TEST_F(EditOps, MixScaleStaysSafeEndToEnd) {
  const char* scales[] = {"0", "-3", "1e308", "-1e308", "18446744073709551615", "0.0000001", "1e-320"};
  for (const char* scale : scales) {
    std::string args =
        std::string(R"({"box":[0,0,0,15,15,15],"mode":"clumpy","entries":[{"id":"stone","weight":1},)") +
        R"({"id":"dirt","weight":1}],"scale":)" + scale + "}";
    std::string r = run("mix", args);
    // Refused with a message or done; never a crash or a hang.
    EXPECT_TRUE(r == "(ok)" || r.find("scale") != std::string::npos) << scale << ": " << r;
  }
  EXPECT_FALSE(read_json_body(R"({"scale":1e400})").ok());  // not a number JSON can carry
}

// Three blocks are placed with no selection, then a box 20 wide is asked for. bounded_region trims
// it against the document bounds to the 15-wide region shown.
TEST(RegionText, ListsBlocksInVisitingOrder) {
  test::TempDir tmp;
  App app = test::test_app(tmp.path());
  ASSERT_TRUE(app.apply_edit("place", J(R"({"x":2,"y":1,"z":1,"id":"stone"})")).ok());
  ASSERT_TRUE(app.apply_edit("place", J(R"({"x":1,"y":1,"z":1,"id":"chest"})")).ok());
  ASSERT_TRUE(app.apply_edit("place", J(R"({"x":1,"y":2,"z":1,"id":"stone"})")).ok());
  Aabb box = *app.document.bounded_region(Aabb::from_corners({1, 1, 1}, {20, 2, 1}));
  // Each block is an offset from origin followed by a palette index. The visiting order runs x
  // before y: the chest at the origin, the stone one step in x, then the stone one step up. The
  // chest is stored with its default facing=north.
  EXPECT_EQ(region_text(app.document, box),
            R"({"blocks":[[0,0,0,0],[1,0,0,1],[0,1,0,1]],"origin":[1,1,1],)"
            R"("palette":["minecraft:chest[facing=north]","minecraft:stone"],"size":[15,2,1]})");
  Aabb empty = *app.document.bounded_region(Aabb::from_corners({5, 5, 5}, {6, 6, 6}));
  // An empty region still reports its origin and size, with empty block and palette lists.
  EXPECT_EQ(region_text(app.document, empty),
            R"({"blocks":[],"origin":[5,5,5],"palette":[],"size":[2,2,2]})");
}

TEST(EditRoutes, RepliesAndErrors) {
  test::TempDir tmp;
  App app = test::test_app(tmp.path());
  // Truncated JSON and a million-deep array are both answered with 400. A body without op reaches
  // the unknown-edit path with an empty name.
  HttpResponse bad = app.edit("{\"op\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("\"ok\":false"), std::string::npos);
  EXPECT_EQ(app.edit(std::string(1000000, '[')).status, 400);
  EXPECT_EQ(app.edit("{}").body, R"({"error":"unknown edit ","ok":false})");
  // A misspelled block id is refused with the unknown_block code in the reply.
  HttpResponse unknown = app.edit(R"({"op":"place","x":0,"y":0,"z":0,"id":"minecraft:stnoe"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_NE(unknown.body.find(R"("code":"unknown_block")"), std::string::npos);

  HttpResponse ok = app.edit(R"({"op":"place","x":0,"y":0,"z":0,"id":"stone"})");
  ASSERT_EQ(ok.status, 200);
  // The reply's revision counts the first edit as 1.
  EXPECT_EQ((*read_json_body(ok.body))["revision"], 1);
  EXPECT_FALSE(app.publish_sequence);  // persistence off: nothing to wait for
  // The mix route ignores "op".
  HttpResponse mixed = app.mix_request(
      R"({"op":"fill","box":[0,0,0,3,3,3],"entries":[{"id":"stone","weight":1},{"id":"dirt","weight":1}]})");
  EXPECT_EQ(mixed.status, 200);
  // The two undos take back the mix and the place, and a third has nothing left. Undo and redo
  // each advance the revision: place 1, mix 2, undo 3, undo 4, redo 5.
  EXPECT_EQ(app.undo().status, 200);
  EXPECT_EQ(app.undo().status, 200);
  EXPECT_EQ(app.undo().body, R"({"error":"nothing to undo","ok":false})");
  EXPECT_EQ(app.redo().status, 200);
  EXPECT_EQ(app.document.revision(), 5u);
}

}  // namespace
}  // namespace brindlex
