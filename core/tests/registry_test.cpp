/*
 * Tests for the block registry: loading registry dumps from JSON in object or array form, deriving
 * block definitions from blockstate files, merging registries, resolving and checking requested
 * block states, and searching ids. Most tests build a Registry directly with registry_of, so
 * resolving and searching can be checked without parsing anything. Expected results are written as
 * whole BlockDef or BlockState values, so a single comparison checks ids, property value lists and
 * defaults together. Error cases compare either the CoreError value or its display text.
 */
#include "registry.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

#include "alloc_fault.h"

namespace brindlex {
namespace {

using Props = std::map<std::string, std::vector<std::string>>;
using Defaults = std::map<std::string, std::string>;

// Builds a Registry without parsing. Blocks are keyed by id, so a later definition with the same
// id overwrites an earlier one. The source defaults to "jars" so merge tests can tell origins
// apart.
Registry registry_of(std::initializer_list<BlockDef> defs, std::string source = "jars") {
  Registry r;
  r.source = std::move(source);
  for (const BlockDef& d : defs) r.blocks[d.id] = d;
  return r;
}

// An empty property map stands for a request that gives no properties, which is the case where
// normalize_new fills in defaults.
BlockState state(std::string id, Defaults props = {}) { return BlockState{std::move(id), std::move(props)}; }

// Maps success to "ok" so that one string comparison covers both outcomes in the error table.
std::string error_text(const Result<Registry>& r) { return r.ok() ? "ok" : r.error().display(); }

// ---- registry dump ----

TEST(RegistryDump, ReadsObjectsAndArraysWithDefaultRules) {
  // Blocks appear in both object and array form, and fields such as generator and extra are
  // ignored. The lever traces the merge rules: face starts as [wall, floor, wall] with default
  // wall, then [ceiling] replaces both. powered has an explicit default true, then [x] with a null
  // default falls back to its first value x. open gets [] and later only a default, maybe.
  auto r = load_registry_json(R"({
  "format": "brindlex-registry", "format_version": 1, "generator": "ignored",
  "blocks": [
    {"id": "  stone  "},
    {"id": "minecraft:lever", "extra": [1], "properties": [
      {"name": "face", "values": ["wall", "floor", "wall"]},
      {"name": "powered", "values": ["false", "true"], "default": "true"},
      {"name": "face", "values": ["ceiling"]},
      {"name": "powered", "values": ["x"], "default": null},
      {"name": "open", "values": []},
      {"name": "open", "default": "maybe"}
    ]},
    ["create:shaft", [["axis", ["y", "x", "z"], null]]],
    ["create:gone"],
    {"id": "create:gone", "properties": [{"name": "a", "values": ["1"]}]},
    {"id": ""}
  ]
})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->source, "registry-dump");
  // Five entries: stone (trimmed and namespaced), air (from the empty id), lever, shaft, and a
  // single create:gone.
  ASSERT_EQ(r->blocks.size(), 5u);
  EXPECT_EQ(r->blocks.at("minecraft:stone"), (BlockDef{"minecraft:stone", {}, {}}));
  EXPECT_EQ(r->blocks.at("minecraft:air"), (BlockDef{"minecraft:air", {}, {}}));
  // A later property of the same name replaces the values, and the default only
  // when it supplies one (explicitly or as its first value).
  EXPECT_EQ(r->blocks.at("minecraft:lever"),
            (BlockDef{"minecraft:lever", Props{{"face", {"ceiling"}}, {"open", {}}, {"powered", {"x"}}},
                      Defaults{{"face", "ceiling"}, {"open", "maybe"}, {"powered", "x"}}}));
  // In the array form the third element is the default; null falls back to the first value, y.
  EXPECT_EQ(r->blocks.at("create:shaft"),
            (BlockDef{"create:shaft", Props{{"axis", {"y", "x", "z"}}}, Defaults{{"axis", "y"}}}));
  // A later block of the same id replaces the earlier one whole.
  EXPECT_EQ(r->blocks.at("create:gone"),
            (BlockDef{"create:gone", Props{{"a", {"1"}}}, Defaults{{"a", "1"}}}));
}

TEST(RegistryDump, WithoutBlocksIsEmpty) {
  // A dump with no blocks, whether the field is absent, empty, or the array form has only two
  // elements, parses but leaves the registry not loaded.
  for (const char* text :
       {R"({"format": "brindlex-registry", "format_version": 1})", R"(["brindlex-registry", 1])",
        R"({"format": "brindlex-registry", "format_version": 1,
                           "blocks": []})"}) {
    auto r = load_registry_json(text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->source, "registry-dump");
    EXPECT_FALSE(r->is_loaded());
  }
}

TEST(RegistryDump, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Parse errors carry the expected type or length with the line and column of the failure. Once
  // parsing succeeds, the format string and then the version are checked, and those messages have
  // no position.
  const Case cases[] = {
      {R"({"format_version": 1})", "registry dump: missing field `format` at line 1 column 21"},
      {R"({"format": "brindlex-registry"})",
       "registry dump: missing field `format_version` at line 1 column 31"},
      {"{\"format\": \"brindlex-registry\",\n \"format\": \"x\", \"format_version\": 1}",
       "registry dump: duplicate field `format` at line 2 column 2"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": [{"id": "a", "id": "b"}]})",
       "registry dump: duplicate field `id` at line 1 column 77"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": [{"properties": []}]})",
       "registry dump: missing field `id` at line 1 column 82"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": [{"id": "a", "properties": [{}]}]})",
       "registry dump: missing field `name` at line 1 column 93"},
      {R"("brindlex-registry")",
       "registry dump: invalid type: string \"brindlex-registry\", expected struct "
       "RegistryFile at line 1 column 1"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": ["stone"]})",
       "registry dump: invalid type: string \"stone\", expected struct RegistryBlock at line 1 column 65"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": [{"id": "a", "properties": [7]}]})",
       "registry dump: invalid type: integer `7`, expected struct RegistryProperty at line 1 column 92"},
      {R"({"format": "brindlex-registry", "format_version": "1"})",
       "registry dump: invalid type: string \"1\", expected u32 at line 1 column 51"},
      {R"({"format": "brindlex-registry", "format_version": 1, "blocks": {}})",
       "registry dump: invalid type: map, expected a sequence at line 1 column 64"},
      {R"(["brindlex-registry"])",
       "registry dump: invalid length 1, expected struct RegistryFile with 3 elements at line 1 column 21"},
      {R"(["brindlex-registry", 1, [[]]])",
       "registry dump: invalid length 0, expected struct RegistryBlock with 2 elements at line 1 column 28"},
      {R"(["brindlex-registry", 1, [["a", [["axis", ["x"]]]]]])",
       "registry dump: invalid length 2, expected struct RegistryProperty with 3 elements at line 1 column "
       "48"},
      {R"({"format": "brindlex-registry", "format_version": 1,})",
       "registry dump: trailing comma in an object at line 1 column 53"},
      {"", "registry dump: unexpected end of input at line 1 column 1"},
      // The format is checked first, byte for byte, then the version.
      {R"({"format": "Brindlex-Registry", "format_version": 2})",
       "registry dump format must be brindlex-registry"},
      {R"({"format": " brindlex-registry", "format_version": 1})",
       "registry dump format must be brindlex-registry"},
      {R"({"format": "brindlex-registry", "format_version": 2})",
       "unsupported brindlex-registry version. Expected 1"},
  };
  // Streaming c.text shows which case failed, since every case shares one loop.
  for (const Case& c : cases) EXPECT_EQ(error_text(load_registry_json(c.text)), c.error) << c.text;
}

// The outer object is nesting level 1, and the bracket run starts after a 58-character prefix. The
// 128th bracket, at column 58 + 128 = 186, is level 129, so the reader stops there instead of
// descending a million levels.
TEST(RegistryDump, HostileNestingIsRefused) {
  std::string text =
      R"({"format": "brindlex-registry", "format_version": 1, "x": )" + std::string(1000000, '[');
  EXPECT_EQ(error_text(load_registry_json(text)),
            "registry dump: nesting deeper than 128 levels at line 1 column 186");
}

// A default outside its own values is kept at load time. It is rejected only when normalize_new
// applies it, so the request must give the property explicitly.
TEST(RegistryDump, DefaultOutsideTheValuesNeedsExplicitProperties) {
  auto r = load_registry_json(R"({"format": "brindlex-registry", "format_version": 1, "blocks": [
    {"id": "pillar", "properties": [{"name": "axis", "values": ["y", "x", "z"], "default": "q"}]}]})");
  ASSERT_TRUE(r.ok()) << r.error();
  auto bad = r->normalize_new(state("pillar"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), CoreError::invalid_property("minecraft:pillar", "axis", "q", {"y", "x", "z"}));
  auto good = r->normalize_new(state("pillar", {{"axis", "x"}}));
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, state("minecraft:pillar", {{"axis", "x"}}));
}

// ---- blockstate files ----

BlockDef blockstate(std::string_view json) {
  // Records a failure but still returns an empty BlockDef, so the calling test can keep checking
  // the remaining cases.
  auto r = registry_from_blockstate("test:block", json);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? *r : BlockDef{};
}

// A jar loads its blockstates while memory may run out: the tree read for
// one is freed without allocating, so that the failure ends the load and
// not the process.
TEST(Blockstate, MemoryRunningOutEndsTheReadNotTheProcess) {
  // Allocation failures are injected through the test's own allocator, so the test is skipped when
  // a sanitizer replaces it.
  if (!testing::own_allocator()) GTEST_SKIP() << "the sanitizer's allocator is in use";
  const std::string json =
      R"({"variants": {"facing=north,lit=false": {"model": "m"}, "facing=south,lit=true": {}},
                              "multipart": [{"when": {"OR": [{"powered": "true|false"}]}, "apply": {}}]})";
  BlockDef whole = blockstate(json);
  // The first lambda swallows std::bad_alloc, so an injected failure ends only that read. The
  // second rereads the file in full and expects the same properties as the undisturbed read,
  // showing that a failed read leaves nothing behind. More than 20 runs are expected, which means
  // the read allocates repeatedly.
  uint64_t runs = testing::fail_each_allocation(
      [&] {
        try {
          (void)registry_from_blockstate("test:block", json);
        } catch (const std::bad_alloc&) {
        }
      },
      [&](uint64_t, bool) { EXPECT_EQ(blockstate(json).properties, whole.properties); });
  EXPECT_GT(runs, 20u);
}

// Values are gathered from every key, and defaults come from the first key in byte order. In the
// first case "facing=east,lit=true" sorts before "facing=north,lit=false" because 'e' < 'n', so
// the defaults are east and true.
TEST(Blockstate, VariantsGiveValuesAndTheByteOrderFirstKeyAsDefaults) {
  struct Case {
    const char* json;
    Props properties;
    Defaults defaults;
  };
  const Case cases[] = {
      {R"({"variants": {"facing=north,lit=false": {}, "facing=east,lit=true": {}}})",
       Props{{"facing", {"east", "north"}}, {"lit", {"false", "true"}}},
       Defaults{{"facing", "east"}, {"lit", "true"}}},
      {R"({"variants": {"": {"model": "x"}}})", Props{}, Defaults{}},
      {R"({"variants": {"": {}, "powered=false": {}}})", Props{{"powered", {"false"}}},
       Defaults{{"powered", "false"}}},
      {R"({"variants": {"a = b": {}}})", Props{{"a ", {" b"}}}, Defaults{{"a ", " b"}}},
      // A name repeated within a key keeps its last value; extra "=" belong to the value.
      {R"({"variants": {"a=1,a=2,b=x=y,junk,": {}}})", Props{{"a", {"1", "2"}}, {"b", {"x=y"}}},
       Defaults{{"a", "2"}, {"b", "x=y"}}},
      // The first non-empty key sets the defaults even when it yields no pairs.
      {R"({"variants": {"junk": {}, "z=1": {}}})", Props{{"z", {"1"}}}, Defaults{}},
      // Keys of other kinds, or other roots, give a definition without properties.
      {R"({"variants": [1, 2], "multipart": {"when": {"a": "b"}}})", Props{}, Defaults{}},
      {R"([1, 2])", Props{}, Defaults{}},
  };
  // Every definition takes the id passed to registry_from_blockstate, whatever the file contains.
  for (const Case& c : cases) {
    BlockDef def = blockstate(c.json);
    EXPECT_EQ(def.id, "test:block");
    EXPECT_EQ(def.properties, c.properties) << c.json;
    EXPECT_EQ(def.defaults, c.defaults) << c.json;
  }
}

// The OR list entries each add values, and "low|tall" splits on '|'. "a|" yields an empty value
// and "a". A boolean condition (up) or a number (south) adds the property with an empty value
// list. "OR" whose value is not a list is read as an ordinary property named OR. Entries without
// "when", and non-object entries, add nothing. Only the variant key east=side sets a default.
TEST(Blockstate, MultipartConditionsAddValuesButNoDefaults) {
  BlockDef def = blockstate(R"({"multipart": [
    {"when": {"OR": [{"north": "true"}, {"east": "low|tall"}]}, "apply": {}},
    {"when": {"AND": [{"west": "a|"}, {"OR": [{"up": true}]}]}},
    {"when": {"OR": "not a list", "south": 3}},
    {"apply": {"model": "no when"}},
    "not an object"
  ], "variants": {"east=side": {}}})");
  EXPECT_EQ(def.properties, (Props{{"OR", {"not a list"}},
                                   {"east", {"low", "side", "tall"}},
                                   {"north", {"true"}},
                                   {"south", {}},
                                   {"up", {}},
                                   {"west", {"", "a"}}}));
  EXPECT_EQ(def.defaults, (Defaults{{"east", "side"}}));

  // Multipart-only files give no defaults, so resolving with no properties leaves the state empty
  // instead of failing.
  Registry r = registry_of(
      {blockstate(R"({"multipart": [{"when": {"OR": [{"north": "true"}, {"east": "low|tall"}]}}]})")});
  auto resolved = r.normalize_new(state("test:block"));
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_TRUE(resolved->properties.empty());
  // A condition given as a boolean allows any value of its property.
  Registry any = registry_of({blockstate(R"({"multipart": [{"when": {"up": true}}]})")});
  EXPECT_TRUE(any.normalize_new(state("test:block", {{"up", "whatever"}})).ok());
}

// Each OR wrapper adds two JSON nesting levels, an object and an array, around the single
// innermost condition.
std::string nested_when(size_t levels) {
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    open += R"({"OR": [)";
    close += "]}";
  }
  return R"({"multipart": [{"when": )" + open + R"({"deep": "yes"})" + close + "}]}";
}

// Three limits are covered: the multipart condition bound, the reader's depth bound, and
// collect_when on a value built in memory.
TEST(Blockstate, ConditionNestingIsBounded) {
  // At the bound the innermost condition is still read.
  BlockDef def = blockstate(nested_when(kMaxWhenNesting));
  EXPECT_EQ(def.properties, (Props{{"deep", {"yes"}}}));
  // One level more is refused with a clear error instead of recursing on.
  auto deeper = registry_from_blockstate("test:deep", nested_when(kMaxWhenNesting + 1));
  ASSERT_FALSE(deeper.ok());
  EXPECT_EQ(deeper.error().display(),
            "blockstate test:deep: multipart \"when\" conditions nest deeper than 32 levels");
  // A hostile file nested far beyond that stops in the reader.
  auto hostile = registry_from_blockstate("test:hostile", nested_when(200000));
  ASSERT_FALSE(hostile.ok());
  EXPECT_EQ(hostile.error().display(),
            "blockstate test:hostile: nesting deeper than 128 levels at line 1 column 528");
  // collect_when guards values that did not come through the reader, too.
  nlohmann::json when = {{"leaf", "v"}};
  // A tree built in memory 1000 AND levels deep never passes the reader's bound, so the error must
  // come from collect_when itself. Its message has no block prefix.
  for (int i = 0; i < 1000; ++i) when = nlohmann::json{{"AND", nlohmann::json::array({when})}};
  PropertyValueSets sets;
  auto collected = collect_when(when, sets);
  ASSERT_FALSE(collected.ok());
  EXPECT_EQ(collected.error().display(), "multipart \"when\" conditions nest deeper than 32 levels");
}

TEST(Blockstate, NotJsonNamesTheBlock) {
  // The id is shown exactly as given, untrimmed, hence the double space in the expected message.
  auto r = registry_from_blockstate(" Odd:Id ", "{\"variants\": {\n  \"a=b\": {}\n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(),
            "blockstate  Odd:Id : unexpected end of input in an object at line 3 column 1");
}

// ---- merging ----

TEST(Registry, MergeReplacesWholeDefinitionsAndJoinsSources) {
  // b2 replaces b whole, so b's property p is gone rather than combined with q.
  BlockDef a{"a", Props{{"p", {"1"}}}, {}};
  BlockDef b{"b", Props{{"p", {"1"}}}, {}};
  BlockDef b2{"b", Props{{"q", {"2"}}}, Defaults{{"q", "2"}}};
  BlockDef c{"c", {}, {}};
  Registry base = registry_of({a, b}, "jars");
  merge_registry(base, registry_of({b2, c}, "registry-dump"));
  EXPECT_EQ(base.source, "jars,registry-dump");
  EXPECT_EQ(base, registry_of({a, b2, c}, "jars,registry-dump"));

  // An empty source on either side adds no comma; the sources are joined only when both are
  // non-empty.
  Registry empty_source = registry_of({a}, "");
  merge_registry(empty_source, registry_of({c}, "registry-dump"));
  EXPECT_EQ(empty_source.source, "registry-dump");
  merge_registry(empty_source, registry_of({b}, ""));
  EXPECT_EQ(empty_source.source, "registry-dump");
  EXPECT_EQ(empty_source.blocks.size(), 3u);
}

// ---- resolving and checking states ----

Registry sample_registry() {
  // foo has no namespace and "minecraft: odd" keeps a space, to test the prefix lookups. The
  // chest's "any" has an empty value list and no default.
  return registry_of({
      BlockDef{"minecraft:stone", {}, {}},
      BlockDef{"foo", {}, {}},
      BlockDef{"minecraft: odd", {}, {}},
      BlockDef{
          "minecraft:chest",
          Props{{"facing", {"north", "east", "south", "west"}}, {"type", {"single", "left"}}, {"any", {}}},
          Defaults{{"facing", "north"}, {"type", "single"}}},
      BlockDef{"minecraft:oak_log", Props{{"axis", {"x", "y", "z"}}}, Defaults{{"axis", "y"}}},
  });
}

// An empty registry fails with no_block_list even for an id that could never match.
TEST(Registry, NothingLoadedFailsBeforeTheIdIsLookedAt) {
  Registry empty;
  auto r = empty.normalize_new(state("anything at all"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CoreError::no_block_list());
}

// The cases show trimming, adding the minecraft: prefix (stone) and stripping it (minecraft:foo →
// foo). " odd" resolves only by keeping its leading space before adding the prefix.
TEST(Registry, ResolvesIdsThroughThreeLookups) {
  const Registry reg = sample_registry();
  struct Case {
    const char* requested;
    const char* resolved;
  };
  const Case cases[] = {
      {"stone", "minecraft:stone"},
      {"  minecraft:stone  ", "minecraft:stone"},
      {" stone\t", "minecraft:stone"},
      {"minecraft:foo", "foo"},
      {"  minecraft:foo ", "foo"},
      {" odd", "minecraft: odd"},
      {"minecraft:chest", "minecraft:chest"},
  };
  for (const Case& c : cases) {
    auto r = reg.normalize_new(state(c.requested));
    ASSERT_TRUE(r.ok()) << c.requested << ": " << r.error();
    EXPECT_EQ(r->id, c.resolved) << c.requested;
  }
  // Matching is byte for byte, so a case change, another namespace, or a namespace with nothing
  // after it finds nothing.
  for (const char* unknown : {"Minecraft:Stone", "minecraft:STONE", "create:stone", "foo:", ""}) {
    auto r = reg.normalize_new(state(unknown));
    ASSERT_FALSE(r.ok()) << unknown;
    EXPECT_EQ(r.error().kind(), CoreError::Kind::UnknownBlock) << unknown;
  }
}

// The error keeps the requested id exactly as given and ranks the case-differing minecraft:stone
// first among the suggestions.
TEST(Registry, UnknownIdIsShortenedAndCarriesThreeSuggestions) {
  const Registry reg = sample_registry();
  auto r = reg.normalize_new(state("Minecraft:Stone"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "unknown block `Minecraft:Stone`");
  ASSERT_EQ(r.error().suggestions().size(), 3u);
  EXPECT_EQ(r.error().suggestions()[0], (IdSuggestion{"minecraft:stone", 0}));

  std::string long_id = "minecraft:" + std::string(100, 'q');
  auto l = reg.normalize_new(state(long_id));
  ASSERT_FALSE(l.ok());
  // Ids longer than 80 bytes are cut to their first 80 bytes followed by "...".
  EXPECT_EQ(l.error().id(), long_id.substr(0, 80) + "...");

  // With only two blocks there are only two suggestions, so the count is at most three.
  Registry two = registry_of({BlockDef{"a", {}, {}}, BlockDef{"b", {}, {}}});
  auto few = two.normalize_new(state("zzz"));
  ASSERT_FALSE(few.ok());
  EXPECT_EQ(few.error().suggestions().size(), 2u);
}

// Each case expects either a normalized state or the exact CoreError, including the allowed values
// it lists.
TEST(Registry, PropertyChecks) {
  const Registry reg = sample_registry();
  struct Case {
    BlockState in;
    Result<BlockState> out;
  };
  const Case cases[] = {
      // No properties: the defaults are filled in.
      {state("chest"), state("minecraft:chest", {{"facing", "north"}, {"type", "single"}})},
      // Given properties are never completed from the defaults.
      {state("chest", {{"facing", "east"}}), state("minecraft:chest", {{"facing", "east"}})},
      // An empty allowed list accepts any value.
      {state("chest", {{"any", "thing"}}), state("minecraft:chest", {{"any", "thing"}})},
      // waterlogged true/false is accepted on any block with properties.
      {state("oak_log", {{"waterlogged", "true"}}), state("minecraft:oak_log", {{"waterlogged", "true"}})},
      {state("oak_log", {{"waterlogged", "false"}}), state("minecraft:oak_log", {{"waterlogged", "false"}})},
      {state("oak_log", {{"waterlogged", "yes"}}),
       CoreError::invalid_property("minecraft:oak_log", "waterlogged", "yes", {})},
      // Values are compared byte for byte.
      {state("oak_log", {{"axis", "X"}}),
       CoreError::invalid_property("minecraft:oak_log", "axis", "X", {"x", "y", "z"})},
      {state("oak_log", {{"color", "red"}}),
       CoreError::invalid_property("minecraft:oak_log", "color", "red", {})},
      // The first failure in ascending name order is reported.
      {state("chest", {{"type", "huge"}, {"facing", "up"}}),
       CoreError::invalid_property("minecraft:chest", "facing", "up", {"north", "east", "south", "west"})},
      // A block without properties accepts anything.
      {state("stone", {{"whatever", "x"}}), state("minecraft:stone", {{"whatever", "x"}})},
  };
  // Comparing ok() first means a wrong outcome is reported before any value or error is read.
  for (const Case& c : cases) {
    auto r = reg.normalize_new(c.in);
    ASSERT_EQ(r.ok(), c.out.ok()) << c.in.palette_string();
    if (r.ok()) {
      EXPECT_EQ(*r, *c.out) << c.in.palette_string();
    } else {
      EXPECT_EQ(r.error(), c.out.error()) << c.in.palette_string();
    }
  }
  // The display text leaves out the allowed values, so an empty list here gives the same message.
  EXPECT_EQ(CoreError::invalid_property("minecraft:chest", "facing", "up", {}).display(),
            "invalid property facing=up on `minecraft:chest`");
}

// ---- search ----

std::vector<std::string> ids_of(const std::vector<const BlockDef*>& defs) {
  // Reduces search results to ids so whole lists can be compared.
  std::vector<std::string> out;
  for (const BlockDef* d : defs) out.push_back(d->id);
  return out;
}

// The query is trimmed and matched case-insensitively. Results come back in id byte order, so
// create:Oak_Window comes before the minecraft ids. The limit is applied after sorting. An empty
// query matches every block, and a limit of 0 returns nothing.
TEST(Registry, SearchIsCaseInsensitiveInIdOrderAndStopsAtTheLimit) {
  Registry reg =
      registry_of({BlockDef{"minecraft:stone", {}, {}}, BlockDef{"minecraft:oak_log", {}, {}},
                   BlockDef{"create:Oak_Window", {}, {}}, BlockDef{"minecraft:dark_oak_door", {}, {}},
                   BlockDef{"minecraft:air", {}, {}}, BlockDef{"a", {}, {}}});
  EXPECT_EQ(ids_of(reg.search("  OAK \n", 10)),
            (std::vector<std::string>{"create:Oak_Window", "minecraft:dark_oak_door", "minecraft:oak_log"}));
  EXPECT_EQ(ids_of(reg.search("oak", 2)),
            (std::vector<std::string>{"create:Oak_Window", "minecraft:dark_oak_door"}));
  EXPECT_EQ(ids_of(reg.search("", 5)),
            (std::vector<std::string>{"a", "create:Oak_Window", "minecraft:air", "minecraft:dark_oak_door",
                                      "minecraft:oak_log"}));
  EXPECT_TRUE(reg.search("", 0).empty());
  EXPECT_TRUE(reg.search("nothing", 10).empty());
}

}  // namespace
}  // namespace brindlex
