/*
 * Tests the colour-matching queries: how match options and colour values are read, how nearest
 * ranks and filters blocks, how base64 is decoded, and how image_to_blocks_query turns a PNG into
 * a grid of block ids. Indexes are built from single-colour entries made by solid_entry, with
 * flags or faces changed per test. Two randomized tests check results against a plain
 * recomputation: reference_nearest redoes the ranking by sorting every candidate, and a per-cell
 * loop redoes the alpha-weighted cell averages. The last test runs on real game data and is
 * skipped when that data cannot be loaded.
 */
#include "color_match.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "query_fixture.h"
#include "standins.h"

namespace brindlex::appearance {
namespace {

using test::error_of;
using test::flat_pixels;
using test::index_of;
using test::json;
using test::parse;
using test::png_b64;
using test::solid_entry;

// Pure primaries, black and white sit far apart, so each one's nearest block in the small indexes
// below is never in doubt.
constexpr Rgb kRed{255, 0, 0};
constexpr Rgb kBlue{0, 0, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhite{255, 255, 255};

// Ids of the rows of the first colour of a colour query.
std::vector<std::string> first_ids(const Result<json>& reply) {
  std::vector<std::string> ids;
  // On failure this records a non-fatal failure and returns an empty list, so the caller's
  // ElementsAre check fails with a readable message instead of dereferencing a failed reply.
  if (!reply.ok()) {
    ADD_FAILURE() << reply.error().display();
    return ids;
  }
  // Only the blocks of the first colour are read; queries with several colours return one
  // "matches" element per colour.
  for (const json& row : (*reply)["matches"][0]["blocks"]) ids.push_back(row["id"]);
  return ids;
}

// The nearest rows as the rule states them: every passing entry, sorted by
// distance and then id, the first `limit` kept.
std::vector<std::pair<std::string, double>> reference_nearest(const AppearanceIndex& index,
                                                              const MatchOptions& o, const Lab& t,
                                                              FaceSelector face) {
  // The distance is held as float and rounded only when output, so equal colours give exactly
  // equal distances and ties are settled by order alone.
  struct Row {
    float distance;
    std::string id;
  };
  std::vector<Row> rows;
  for (const auto& [id, e] : index.entries) {
    // An entry lacking data, a dominant colour or a Lab value is never a candidate, whatever the
    // options say.
    if (e.no_data || !e.dominant || !e.lab) continue;
    if (!o.include_transparent && (e.transparent || e.translucent)) continue;
    if (o.full_cubes && !e.full_cube) continue;
    if (o.no_gravity && e.gravity) continue;
    if (o.no_block_entities && e.block_entity) continue;
    if (o.survival && !e.survival) continue;
    // rfind with position 0 only tests a prefix, so "mod:not_infested_x" passes while
    // "minecraft:infested_stone" and "infested_moss" are dropped.
    if (!o.include_infested && standins::block_name(id).rfind("infested_", 0) == 0) continue;
    // The namespace is the text before the first ':'. With no ':', find gives npos and substr
    // takes the whole id, so an id without a namespace is its own namespace.
    if (!o.mods.empty() &&
        std::find(o.mods.begin(), o.mods.end(), id.substr(0, id.find(':'))) == o.mods.end())
      continue;
    const std::optional<FaceColor>& f = face == FaceSelector::Top      ? e.top
                                        : face == FaceSelector::Bottom ? e.bottom
                                                                       : e.side;
    // A named face needs that face's colour; Any instead uses the entry-wide Lab value, so an
    // entry missing a top face still counts for Any.
    if (face != FaceSelector::Any && !f) continue;
    const Lab& lab = face == FaceSelector::Any ? *e.lab : f->lab;
    // The squared terms are added in a fixed order; float addition is not associative, and the
    // rounded distances are compared for exact equality.
    const float dl = t[0] - lab[0], da = t[1] - lab[1], db = t[2] - lab[2];
    rows.push_back({std::sqrt(db * db + (da * da + dl * dl)), id});
  }
  // Sorting by distance alone with a stable sort keeps equal distances in the order index.entries
  // yields them, which supplies the id tie-break.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const Row& a, const Row& b) { return a.distance < b.distance; });
  std::vector<std::pair<std::string, double>> out;
  for (size_t i = 0; i < rows.size() && i < o.limit; ++i)
    out.emplace_back(rows[i].id, std::round(double(rows[i].distance) * 100000.0) / 100000.0);
  return out;
}

// Expected values start from a default MatchOptions and change only what each key should set, so
// any key that must be ignored expects the defaults unchanged.
TEST(MatchOptions, ReadsEachKeyByItsRules) {
  struct Case {
    const char* args;
    MatchOptions want;
  };
  auto with = [](auto f) {
    MatchOptions o;
    f(o);
    return o;
  };
  // limit keeps whole non-negative numbers only, clamped to 1..20, so 0 gives 1 and both 99 and
  // the largest u64 give 20. A camelCase key that holds a boolean wins over its snake_case twin; a
  // non-boolean one falls through to the snake_case key. Keys are case-sensitive, mods keeps only
  // string elements (empty and differently cased ones included), and a non-object argument gives
  // the defaults.
  const Case cases[] = {
      {R"({})", with([](MatchOptions&) {})},
      {R"({"limit": 0})", with([](MatchOptions& o) { o.limit = 1; })},
      {R"({"limit": 7})", with([](MatchOptions& o) { o.limit = 7; })},
      {R"({"limit": 99})", with([](MatchOptions& o) { o.limit = 20; })},
      {R"({"limit": 18446744073709551615})", with([](MatchOptions& o) { o.limit = 20; })},
      {R"({"limit": -3})", with([](MatchOptions&) {})},
      {R"({"limit": 2.5})", with([](MatchOptions&) {})},
      {R"({"limit": 3.0})", with([](MatchOptions&) {})},
      {R"({"limit": "3"})", with([](MatchOptions&) {})},
      {R"({"fullCubes": false, "full_cubes": true})", with([](MatchOptions& o) { o.full_cubes = false; })},
      {R"({"fullCubes": "no", "full_cubes": false})", with([](MatchOptions& o) { o.full_cubes = false; })},
      {R"({"full_cubes": false})", with([](MatchOptions& o) { o.full_cubes = false; })},
      {R"({"noGravity": true, "no_block_entities": true})", with([](MatchOptions& o) {
         o.no_gravity = true;
         o.no_block_entities = true;
       })},
      {R"({"includeTransparent": 1, "include_transparent": true, "includeInfested": true})",
       with([](MatchOptions& o) {
         o.include_transparent = true;
         o.include_infested = true;
       })},
      {R"({"survival": true, "Survival": false})", with([](MatchOptions& o) { o.survival = true; })},
      {R"({"survival": "yes"})", with([](MatchOptions&) {})},
      {R"({"mods": ["create", 4, "Create", null, ""]})", with([](MatchOptions& o) {
         o.mods = {"create", "Create", ""};
       })},
      {R"({"mods": "create"})", with([](MatchOptions&) {})},
      {R"([1, 2])", with([](MatchOptions&) {})},
  };
  // The second argument is the limit used when none is given; the defaults above agree with a
  // fallback of 5, and the last check shows a fallback of 1 taking effect.
  for (const Case& c : cases) EXPECT_EQ(match_options(parse(c.args), 5), c.want) << c.args;
  EXPECT_EQ(match_options(parse("{}"), 1).limit, 1u);
}

// Hex is accepted with three or six digits in either case, with any number of leading '#' and
// surrounding whitespace. Arrays need at least three numbers and objects need r, g and b; extra
// values are ignored. Numbers round half away from zero after a range check, so 254.5 is accepted
// but 255.4 and -0.3 are not.
TEST(MatchColors, ColoursAreReadByTheirRules) {
  const AppearanceIndex index = index_of({solid_entry("minecraft:a", kRed)});
  // Each is the colour 00ff88 (254.5 rounds half away from zero to 255).
  for (const char* color :
       {R"("#0f8")", R"("0F8")", R"("##00ff88")", R"(" #00FF88\n")", R"("0f8")", "[0, 255, 136]",
        "[0, 254.5, 136, 9]", "[0.0, 255, 135.5]", R"({"r": 0, "g": 255, "b": 136, "a": 3})"}) {
    auto reply = match_colors_query(index, parse(fmt::format(R"({{"colors": [{}]}})", color)));
    ASSERT_TRUE(reply.ok()) << color << ": " << error_of(reply);
    EXPECT_EQ((*reply)["matches"][0]["color"], "#00ff88") << color;
  }
  for (const char* color : {"[255.4, 0, 0]", "[-0.3, 0, 0]", "[300, 0, 0]", "[-1, 0, 0]", "[0, 0]",
                            R"(["1", 2, 3])", "[0, null, 0]", R"({"r": 1, "g": 2})", R"("#0f")", R"("#0g8")",
                            R"("#12345")", R"("")", R"("# 0f8")", "true", "null", "7"}) {
    // A valid "#fff" comes first, so each error is raised by the second colour; the message quotes
    // the input as its JSON dump.
    auto reply = match_colors_query(index, parse(fmt::format(R"({{"colors": ["#fff", {}]}})", color)));
    EXPECT_EQ(error_of(reply), fmt::format("could not read color {}", parse(color).dump())) << color;
  }
  // The error keeps the text exactly as given, here with its upper-case G.
  EXPECT_EQ(error_of(match_colors_query(index, parse(R"({"colors": ["#0G8"]})"))),
            R"(could not read color "#0G8")");
}

TEST(MatchColors, ListChecksComeFirst) {
  const AppearanceIndex index = index_of({solid_entry("minecraft:a", kRed)});
  // A missing key, an empty list, a non-array, a misspelled key and a non-object argument all give
  // the same error.
  for (const char* args :
       {R"({})", R"({"colors": []})", R"({"colors": "#fff"})", R"({"colours": ["#fff"]})", "[]"})
    EXPECT_EQ(error_of(match_colors_query(index, parse(args))), "provide colors") << args;

  // Exactly 200 colours are accepted and each gets its own entry in "matches".
  json colors = json::array();
  for (int i = 0; i < 200; ++i) colors.push_back(json::array({i, 0, 0}));
  auto ok = match_colors_query(index, json{{"colors", colors}});
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_EQ((*ok)["matches"].size(), 200u);
  EXPECT_EQ((*ok)["space"], "oklab");
  // The count is checked before any colour is read.
  colors.push_back("not a colour");
  EXPECT_EQ(error_of(match_colors_query(index, json{{"colors", colors}})), "at most 200 colors");
}

// Three red entries tie at distance 0; they come out in id order, where "create:red" sorts before
// both minecraft ids, and blue is last.
TEST(MatchColors, RowsAreNearestFirstWithTiesInIdOrder) {
  const AppearanceIndex index =
      index_of({solid_entry("minecraft:zz_red", kRed), solid_entry("minecraft:blue", kBlue),
                solid_entry("minecraft:aa_red", kRed), solid_entry("create:red", kRed)});
  auto reply = match_colors_query(index, parse(R"({"colors": ["#ff0000"]})"));
  EXPECT_THAT(first_ids(reply),
              ::testing::ElementsAre("create:red", "minecraft:aa_red", "minecraft:zz_red", "minecraft:blue"));
  const json& row = (*reply)["matches"][0]["blocks"][0];
  // The row's keys come out in sorted order in the dump, and an exact match reports a distance of
  // 0.0.
  EXPECT_EQ(row.dump(), R"({"distance":0.0,"hex":"#ff0000","id":"create:red","rgb":[255,0,0]})");

  // A limit of 0 is clamped to 1, so only the first tied row is kept.
  EXPECT_THAT(first_ids(match_colors_query(index, parse(R"({"colors": ["#f00"], "limit": 0})"))),
              ::testing::ElementsAre("create:red"));
  EXPECT_THAT(first_ids(match_colors_query(index, parse(R"({"colors": ["#f00"], "mods": ["create"]})"))),
              ::testing::ElementsAre("create:red"));
  // No block passes: an empty list, not an error.
  auto none = match_colors_query(index, parse(R"({"colors": ["#f00"], "mods": ["nothing"]})"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)["matches"][0]["blocks"], json::array());
}

// By default transparent and translucent entries, non-full cubes, infested blocks and entries
// without data or Lab are left out, while gravity, block entities and non-survival blocks stay
// until their options are set.
TEST(Nearest, FiltersLeaveOutWhatTheyName) {
  auto flagged = [](const std::string& id, auto set) {
    Entry e = solid_entry(id, kRed);
    set(e);
    return e;
  };
  const AppearanceIndex index = index_of({
      solid_entry("minecraft:plain", kRed),
      flagged("minecraft:glass", [](Entry& e) { e.transparent = true; }),
      flagged("minecraft:ice", [](Entry& e) { e.translucent = true; }),
      flagged("minecraft:slab", [](Entry& e) { e.full_cube = false; }),
      flagged("minecraft:sand", [](Entry& e) { e.gravity = true; }),
      flagged("minecraft:furnace", [](Entry& e) { e.block_entity = true; }),
      flagged("minecraft:barrier", [](Entry& e) { e.survival = false; }),
      solid_entry("minecraft:infested_stone", kRed),
      solid_entry("infested_moss", kRed),
      solid_entry("mod:not_infested_x", kRed),
      solid_entry("plain", kRed),
      flagged("minecraft:nothing",
              [](Entry& e) {
                e.no_data = true;
                e.dominant.reset();
              }),
      flagged("minecraft:no_lab", [](Entry& e) { e.lab.reset(); }),
      flagged("minecraft:topless", [](Entry& e) { e.top.reset(); }),
  });
  const Lab red = oklab(kRed);
  auto ids = [&](const char* args, FaceSelector face = FaceSelector::Any) {
    std::vector<std::string> out;
    // A limit of 20 exceeds the fourteen entries, so every passing entry is returned; the ids are
    // sorted because only membership is checked here.
    for (const json& row : nearest(index, match_options(parse(args), 20), red, face))
      out.push_back(row["id"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(ids("{}"), ElementsAre("minecraft:barrier", "minecraft:furnace", "minecraft:plain",
                                     "minecraft:sand", "minecraft:topless", "mod:not_infested_x", "plain"));
  // The Top face drops "minecraft:topless", whose top face was removed, while Any keeps it.
  EXPECT_THAT(ids("{}", FaceSelector::Top),
              ElementsAre("minecraft:barrier", "minecraft:furnace", "minecraft:plain", "minecraft:sand",
                          "mod:not_infested_x", "plain"));
  EXPECT_THAT(ids(R"({"noGravity": true, "no_block_entities": true, "survival": true})"),
              ElementsAre("minecraft:plain", "minecraft:topless", "mod:not_infested_x", "plain"));
  // With transparency, non-full cubes and infested blocks allowed, the mods filter alone leaves
  // out "mod:not_infested_x", "plain" and "infested_moss"; "minecraft:nothing" and
  // "minecraft:no_lab" stay out regardless.
  EXPECT_THAT(ids(R"({"include_transparent": true, "fullCubes": false, "includeInfested": true,
                      "mods": ["minecraft"]})"),
              ElementsAre("minecraft:barrier", "minecraft:furnace", "minecraft:glass", "minecraft:ice",
                          "minecraft:infested_stone", "minecraft:plain", "minecraft:sand", "minecraft:slab",
                          "minecraft:topless"));
  // An id without a namespace is its own namespace.
  EXPECT_THAT(ids(R"({"mods": ["plain", "infested_moss"], "includeInfested": true})"),
              ElementsAre("infested_moss", "plain"));
}

// Top compares against the top face's colour and reports that face's rgb (200, 180, 120 as hex).
// Any compares the entry-wide Lab value but reports the dominant colour, which is set here to
// differ from every face.
TEST(Nearest, FacesCompareTheirOwnColourAndAnyReportsTheDominant) {
  Entry e = solid_entry("minecraft:log", Rgb{100, 80, 40});
  e.top->rgb = Rgb{200, 180, 120};
  e.top->lab = oklab(e.top->rgb);
  e.dominant = Rgb{1, 2, 3};
  const AppearanceIndex index = index_of({e});
  auto top = nearest(index, MatchOptions{}, oklab(Rgb{200, 180, 120}), FaceSelector::Top);
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top[0]["hex"], "#c8b478");
  EXPECT_EQ(top[0]["distance"], 0.0);
  auto any = nearest(index, MatchOptions{}, oklab(Rgb{100, 80, 40}), FaceSelector::Any);
  EXPECT_EQ(any[0]["rgb"], json::array({1, 2, 3}));
  EXPECT_EQ(any[0]["distance"], 0.0);
}

TEST(Nearest, DistancesAreRoundedToFivePlaces) {
  Entry e = solid_entry("minecraft:a", kRed);
  const Lab target = oklab(kRed);
  // Moving only L by 0.123456 makes the distance exactly that offset before rounding.
  e.lab = Lab{target[0] + 0.123456f, target[1], target[2]};
  auto rows = nearest(index_of({e}), MatchOptions{}, target, FaceSelector::Any);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["distance"].dump(), "0.12346");
}

// The bounded selection gives exactly what sorting every candidate gives,
// also among many equal and nearly equal distances.
TEST(Nearest, AgreesWithSortingEveryCandidate) {
  // A fixed seed keeps the test repeatable. coarse yields 0, 85, 170 or 255 per channel, so many
  // entries share a colour and therefore a distance.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> channel(0, 255), coarse(0, 3), flag(0, 9);
  AppearanceIndex index;
  for (int i = 0; i < 400; ++i) {
    // Few distinct colours, so many candidates share a distance.
    const Rgb c{uint8_t(coarse(rng) * 85), uint8_t(coarse(rng) * 85), uint8_t(i % 3 == 0 ? channel(rng) : 0)};
    // 37 and 400 share no factor, so (i * 37) % 400 visits each of 0..399 once and no emplace is
    // dropped as a duplicate; every fifth entry is in the create namespace.
    Entry e = solid_entry(fmt::format("{}:b{:03}", i % 5 == 0 ? "create" : "minecraft", (i * 37) % 400), c);
    e.full_cube = flag(rng) != 0;
    e.transparent = flag(rng) == 0;
    if (flag(rng) == 0) e.top.reset();
    index.entries.emplace(e.id, e);
  }
  for (int round = 0; round < 200; ++round) {
    MatchOptions o;
    // Across rounds the limit cycles through 1..20 and the filters, mods and faces vary on
    // different periods, so most combinations occur.
    o.limit = uint32_t(1 + round % 20);
    o.full_cubes = round % 2 == 0;
    o.include_transparent = round % 3 == 0;
    if (round % 7 == 0) o.mods = {"create"};
    // round % 4 steps through the selector's enumerator values 0 to 3.
    const FaceSelector face = static_cast<FaceSelector>(round % 4);
    const Rgb t{uint8_t(channel(rng)), uint8_t(coarse(rng) * 85), uint8_t(channel(rng))};
    const auto want = reference_nearest(index, o, oklab(t), face);
    const auto rows = nearest(index, o, oklab(t), face);
    ASSERT_EQ(rows.size(), want.size()) << round;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i]["id"], want[i].first) << round << " row " << i;
      // Both sides round the same float distances to five places, so exact double equality is
      // expected.
      EXPECT_EQ(rows[i]["distance"].get<double>(), want[i].second) << round << " row " << i;
    }
  }
}

TEST(B64Decode, FollowsItsOwnRules) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The whitespace skipped is space, tab, CR, LF and form feed, but not vertical tab. The URL-safe
  // characters '-' and '_' and non-ASCII bytes are rejected, and input that is empty or only
  // whitespace is a failure, not empty output. "+/+/" is the values 62, 63, 62, 63, whose bits
  // regroup into the bytes fb, ff, bf.
  const Case cases[] = {
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QQ=A", "A"},         // a third "=" ends the group; the fourth is not used
      {"QR==", "A"},         // left-over low bits are ignored
      {"QQ==QUJD", "AABC"},  // "=" may end any group
      {"QU\nJD", "ABC"},
      {" Q U\tJ\r\nD\f", "ABC"},
      {"+/+/", "\xfb\xff\xbf"},
      {"\vQUJD", std::nullopt},  // vertical tab is not dropped
      {"QUJ", std::nullopt},
      {"QUJDR", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"=QUJ", std::nullopt},
      {"Q=JD", std::nullopt},
      {"QQ=*", std::nullopt},
      {"QQ*=", std::nullopt},
      {"QUJ-", std::nullopt},
      {"QUJ_", std::nullopt},
      {"QU\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = b64_decode(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.has_value()) << json(c.text).dump();
    } else {
      ASSERT_TRUE(got.has_value()) << json(c.text).dump();
      EXPECT_EQ(std::string(got->begin(), got->end()), *c.want) << json(c.text).dump();
    }
  }
}

// Each test reads results against four well-separated colours; some tests replace the index with
// their own.
class ImageToBlocks : public ::testing::Test {
 protected:
  AppearanceIndex index =
      index_of({solid_entry("minecraft:red", kRed), solid_entry("minecraft:blue", kBlue),
                solid_entry("minecraft:black", kBlack), solid_entry("minecraft:white", kWhite)});

  Result<json> run(const json& args) { return image_to_blocks_query(index, args); }
  // A failed reply records a failure and yields null json, so later comparisons fail instead of
  // dereferencing an error.
  static json grid_of(const Result<json>& r) {
    EXPECT_TRUE(r.ok()) << error_of(r);
    return r.ok() ? (*r)["grid"] : json();
  }
};

TEST_F(ImageToBlocks, ChecksRunInOrder) {
  const std::string png = png_b64(2, 2, flat_pixels(2, 2, kRed));
  const std::string not_png = "QUJD";
  struct Case {
    json args;
    const char* error;
  };
  // Errors come in this order: png presence, base64, image decoding, size, face, filter matches. A
  // "png" key that is present wins over "image" even when it is not a string. Sizes must be
  // integers from 1 to 256 with at most 16384 cells, so 200 x 100 (20000) fails, and 2.0 and
  // 4294967297 are rejected rather than converted. Face names are case-sensitive.
  const Case cases[] = {
      {json::object(), "provide a png"},
      {json{{"png", ""}, {"width", 1}, {"height", 1}}, "provide a png"},
      {json{{"png", 5}, {"image", png}, {"width", 1}, {"height", 1}}, "provide a png"},
      {json{{"png", "QUJ"}, {"width", 0}}, "png is not valid base64"},
      {json{{"image", "\vQUJD"}, {"width", 0}, {"face", "Wall"}}, "png is not valid base64"},
      {json{{"png", not_png}, {"width", 0}}, "png is not a valid image"},
      {json{{"png", png}}, "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 0}, {"height", 1}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 257}, {"height", 1}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 200}, {"height", 100}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", -1}, {"height", 1}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 2.0}, {"height", 1}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 4294967297ull}, {"height", 1}},
       "width and height must be from 1 to 256, and at most 16384 cells"},
      {json{{"png", png}, {"width", 1}, {"height", 1}, {"face", "Wall"}},
       "face must be wall or floor (got Wall)"},
      {json{{"png", png}, {"width", 1}, {"height", 1}, {"face", ""}}, "face must be wall or floor (got )"},
      {json{{"png", png}, {"width", 1}, {"height", 1}, {"mods", {"none"}}},
       "no blocks with texture data match these filters"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(run(c.args)), c.error) << c.args.dump().substr(0, 120);

  // 128 x 128 is exactly 16384 cells, so it is allowed. A non-string face falls back to side, and
  // a 2 x 2 image spread over the whole grid makes every cell red.
  auto ok = run(json{{"image", png}, {"width", 128}, {"height", 128}, {"face", 7}});
  ASSERT_TRUE(ok.ok()) << error_of(ok);
  EXPECT_EQ((*ok)["face"], "side");
  EXPECT_EQ((*ok)["width"], 128);
  EXPECT_EQ((*ok)["height"], 128);
  ASSERT_EQ((*ok)["grid"].size(), 128u);
  EXPECT_EQ((*ok)["grid"][127].size(), 128u);
  EXPECT_EQ((*ok)["grid"][127][127], "minecraft:red");
}

TEST_F(ImageToBlocks, CellsCoverPixelsByIntegerDivision) {
  // Two pixels over four columns: the columns 0, 0, 1, 1.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 255};
  // Two grid rows over a one-pixel-high image both read that single row.
  auto grid = grid_of(run(json{{"png", png_b64(2, 1, rgba)}, {"width", 4}, {"height", 2}}));
  const json row = json::array({"minecraft:red", "minecraft:red", "minecraft:blue", "minecraft:blue"});
  EXPECT_EQ(grid, json::array({row, row}));

  // Five pixels over two columns: 0..1 and 2..4.
  rgba.clear();
  for (Rgb c : {kRed, kRed, kBlue, kBlue, kBlue}) rgba.insert(rgba.end(), {c.r, c.g, c.b, 255});
  EXPECT_EQ(grid_of(run(json{{"png", png_b64(5, 1, rgba)}, {"width", 2}, {"height", 1}})),
            json::array({json::array({"minecraft:red", "minecraft:blue"})}));
}

TEST_F(ImageToBlocks, CellColoursAreAlphaWeighted) {
  // A fully transparent image is black everywhere.
  auto clear = run(json{{"png", png_b64(3, 3, flat_pixels(3, 3, kWhite, 0))}, {"width", 2}, {"height", 1}});
  EXPECT_EQ(grid_of(clear), json::array({json::array({"minecraft:black", "minecraft:black"})}));
  // A nearly clear blue pixel barely moves an opaque red one; a clear white one not at all.
  std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 0, 255, 1, 255, 255, 255, 0};
  EXPECT_EQ(grid_of(run(json{{"png", png_b64(3, 1, rgba)}, {"width", 1}, {"height", 1}})),
            json::array({json::array({"minecraft:red"})}));
  // The face names and the face each compares.
  Entry log = solid_entry("minecraft:log", kBlue);
  log.top->rgb = kRed;
  log.top->lab = oklab(kRed);
  index = index_of({log, solid_entry("minecraft:blue", kBlue)});
  const std::string red = png_b64(1, 1, flat_pixels(1, 1, kRed));
  for (const char* face : {"up", "top", "floor"}) {
    auto r = run(json{{"png", red}, {"width", 1}, {"height", 1}, {"face", face}});
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ((*r)["face"], "top");
    EXPECT_EQ((*r)["grid"][0][0], "minecraft:log");
  }
  for (const char* face : {"down", "bottom"}) {
    auto r = run(json{{"png", red}, {"width", 1}, {"height", 1}, {"face", face}});
    EXPECT_EQ((*r)["face"], "bottom");
    EXPECT_EQ((*r)["grid"][0][0], "minecraft:blue");
  }
  auto wall = run(json{{"png", red}, {"width", 1}, {"height", 1}, {"face", "wall"}});
  EXPECT_EQ((*wall)["face"], "side");
}

TEST_F(ImageToBlocks, SumsOfALargeCellDoNotOverflow) {
  // 1414 x 1414 opaque white pixels in one cell: 32-bit sums would wrap.
  const std::string png = png_b64(1414, 1414, flat_pixels(1414, 1414, kWhite));
  EXPECT_EQ(grid_of(run(json{{"png", png}, {"width", 1}, {"height", 1}})),
            json::array({json::array({"minecraft:white"})}));
}

// Cells of one colour share an answer, so the whole grid is compared with
// matching each cell on its own.
TEST_F(ImageToBlocks, EveryCellGetsItsOwnNearestBlock) {
  // The blocks vary in their green channel over its full range, with red and blue on four levels,
  // while pixels take four levels per channel and a quarter are fully clear.
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> channel(0, 255), few(0, 3);
  index.entries.clear();
  for (int i = 0; i < 60; ++i) {
    Entry e = solid_entry(fmt::format("minecraft:b{:02}", i),
                          Rgb{uint8_t(few(rng) * 85), uint8_t(channel(rng)), uint8_t(few(rng) * 85)});
    index.entries.emplace(e.id, e);
  }
  const uint32_t w = 23, h = 17;
  std::vector<uint8_t> rgba;
  for (uint32_t i = 0; i < w * h; ++i)
    rgba.insert(rgba.end(), {uint8_t(few(rng) * 85), uint8_t(few(rng) * 85), uint8_t(few(rng) * 85),
                             uint8_t(few(rng) == 0 ? 0 : 255)});
  // A 31-wide grid over 23 pixels makes some cells share pixel columns, and 9 rows over 17 pixels
  // makes cells span several rows. The request's limit of 5 does not change the one id each cell
  // gets.
  const uint64_t gw = 31, gh = 9;
  auto grid = grid_of(run(json{{"png", png_b64(w, h, rgba)}, {"width", gw}, {"height", gh}, {"limit", 5}}));
  MatchOptions one;
  one.limit = 1;
  for (uint64_t gy = 0; gy < gh; ++gy)
    for (uint64_t gx = 0; gx < gw; ++gx) {
      const auto [x0, x1] = cell_span(gx, gw, w);
      const auto [y0, y1] = cell_span(gy, gh, h);
      uint64_t s[3] = {0, 0, 0}, alpha = 0;
      for (uint64_t y = y0; y < y1; ++y)
        for (uint64_t x = x0; x < x1; ++x) {
          const uint8_t* p = &rgba[(y * w + x) * 4];
          // Each channel is weighted by its pixel's alpha and summed in 64 bits, then divided by
          // the alpha total with truncation.
          for (int c = 0; c < 3; ++c) s[c] += uint64_t(p[c]) * p[3];
          alpha += p[3];
        }
      const Rgb cell =
          alpha ? Rgb{uint8_t(s[0] / alpha), uint8_t(s[1] / alpha), uint8_t(s[2] / alpha)} : kBlack;
      // The expected block is the single nearest by side face, since the query's face defaults to
      // side.
      const auto want = reference_nearest(index, one, oklab(cell), FaceSelector::Side);
      ASSERT_EQ(grid[gy][gx], want.at(0).first) << gx << "," << gy;
    }
}

// Against the real game data: primary colours find blocks of that colour,
// and a grey ramp becomes a ramp of blocks.
TEST(RealData, MatchesArePlausible) {
  const std::optional<AssetPack> loaded = test::real_pack();
  if (!loaded) GTEST_SKIP() << test::kNoRealData;
  const AssetPack& pack = *loaded;
  const AppearanceIndex index = AppearanceIndex::from_pack(pack);

  // Pure primaries are far lighter and more saturated than any block, so the
  // nearest is a block of that hue (orange concrete is nearer to #ff0000
  // than red concrete is), with the blocks named for the colour close behind.
  auto reply =
      match_colors_query(index, parse(R"({"colors": ["#ff0000", "#00ff00", "#0000ff"], "limit": 10})"));
  ASSERT_TRUE(reply.ok()) << error_of(reply);
  const std::vector<std::vector<std::string>> words = {{"red"}, {"lime", "green"}, {"blue"}};
  for (size_t i = 0; i < 3; ++i) {
    const json& blocks = (*reply)["matches"][i]["blocks"];
    ASSERT_EQ(blocks.size(), 10u);
    const json& rgb = blocks[0]["rgb"];
    for (size_t c = 0; c < 3; ++c) {
      if (c == i) continue;
      // The nearest block's rgb has the target's own channel larger than the other two.
      EXPECT_GT(rgb[i].get<int>(), rgb[c].get<int>()) << blocks[0].dump();
    }
    // At least one of the ten nearest ids must contain a word for the colour; green accepts lime
    // or green.
    bool named = false;
    for (const json& row : blocks)
      for (const std::string& w : words[i])
        named = named || row["id"].get<std::string>().find(w) != std::string::npos;
    EXPECT_TRUE(named) << blocks.dump();
  }
  std::vector<uint8_t> ramp;
  // x * 17 runs from 0 to 255 in sixteen even steps of grey.
  for (int x = 0; x < 16; ++x)
    ramp.insert(ramp.end(), {uint8_t(x * 17), uint8_t(x * 17), uint8_t(x * 17), 255});
  auto image =
      image_to_blocks_query(index, json{{"png", png_b64(16, 1, ramp)}, {"width", 16}, {"height", 1}});
  ASSERT_TRUE(image.ok()) << error_of(image);
  std::vector<float> lightness;
  std::set<std::string> distinct;
  for (const json& id : (*image)["grid"][0]) {
    const Entry& e = index.entries.at(id.get<std::string>());
    lightness.push_back(e.side->lab[0]);
    distinct.insert(id);
  }
  EXPECT_GE(distinct.size(), 5u) << (*image)["grid"].dump();
  // Side-face lightness may dip by at most 0.03 between neighbouring cells, and the darkest and
  // lightest ends must differ by more than 0.5 in L.
  for (size_t i = 1; i < lightness.size(); ++i)
    EXPECT_LE(lightness[i - 1], lightness[i] + 0.03f) << (*image)["grid"].dump();
  EXPECT_LT(lightness.front() + 0.5f, lightness.back());
}

}  // namespace
}  // namespace brindlex::appearance
