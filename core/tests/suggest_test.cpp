#include "suggest.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/text.h"

namespace brindlex {
namespace {

Registry registry_with(std::initializer_list<const char*> ids) {
  Registry r;
  for (const char* id : ids) r.blocks[id] = BlockDef{id, {}, {}};
  return r;
}

TEST(Levenshtein, Table) {
  struct Case {
    const char* a;
    const char* b;
    size_t d;
  };
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"abc", "", 3},
      {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},
      {"abc", "abc", 0},
      {"minecraft:oak_log", "minecraft:oak_planks", 5},
      // Characters, not bytes: one substitution of a two-byte character.
      {"caf\xC3\xA9", "cafe", 1},
      {"\xF0\x9F\x98\x80", "", 1},
      {"\xE2\x82\xAC\xE2\x82\xAC", "\xE2\x82\xAC", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein(c.a, c.b), c.d) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein(c.b, c.a), c.d) << c.b << " / " << c.a;
  }
}

TEST(SuggestIds, ScoresByEditDistance) {
  Registry r = registry_with({"minecraft:oak_log", "minecraft:oak_planks", "minecraft:stone"});
  EXPECT_EQ(suggest_ids(r, "oak_log", 3),
            (std::vector<IdSuggestion>{
                {"minecraft:oak_log", 0}, {"minecraft:oak_planks", 5}, {"minecraft:stone", 7}}));
}

TEST(SuggestIds, NamesContainingTheQueryScoreTheirLengthDifference) {
  Registry r =
      registry_with({"create:cogwheel", "create:large_cogwheel", "minecraft:cobweb", "minecraft:oak_log"});
  EXPECT_EQ(suggest_ids(r, "cogwheel", 3),
            (std::vector<IdSuggestion>{
                {"create:cogwheel", 0}, {"minecraft:cobweb", 4}, {"create:large_cogwheel", 6}}));
  EXPECT_EQ(suggest_ids(r, "cogwheel", 10).back(), (IdSuggestion{"minecraft:oak_log", 7}));
  // The query is trimmed and lowered, but the id's name part is compared as stored:
  // Cogwheel does not contain cogwheel and scores its edit distance.
  Registry upper = registry_with({"create:Cogwheel", "minecraft:cobweb"});
  EXPECT_EQ(suggest_ids(upper, "  COGWHEEL ", 2),
            (std::vector<IdSuggestion>{{"minecraft:cobweb", 4}, {"create:Cogwheel", 7}}));
}

TEST(SuggestIds, EmptyQueryPrefersShortIdsThenByteOrder) {
  Registry r = registry_with({"minecraft:b", "a:b", "zz", "minecraft:a", "B"});
  EXPECT_EQ(
      suggest_ids(r, "   ", 10),
      (std::vector<IdSuggestion>{{"B", 1}, {"zz", 2}, {"a:b", 3}, {"minecraft:a", 11}, {"minecraft:b", 11}}));
}

TEST(SuggestIds, LimitsAndLongQueries) {
  Registry r = registry_with({"minecraft:stone", "minecraft:b"});
  EXPECT_TRUE(suggest_ids(r, "stone", 0).empty());
  EXPECT_TRUE(suggest_ids(Registry{}, "stone", 3).empty());
  // Only the first 256 characters of the query count.
  std::string long_query(300, 'a');
  EXPECT_EQ(suggest_ids(r, long_query, 3)[0], (IdSuggestion{"minecraft:b", 256}));
  std::string multibyte;
  for (int i = 0; i < 300; ++i) multibyte += "\xC3\xA9";
  EXPECT_EQ(suggest_ids(r, multibyte, 3)[0], (IdSuggestion{"minecraft:b", 256}));
}

// The fast path for short queries must agree with the plain edit distance,
// on both sides of its 64-character width and with non-ASCII text.
TEST(SuggestIds, AgreesWithThePlainDistanceOnRandomInput) {
  std::mt19937 rng(7);
  const std::vector<std::string> alphabet = {"a", "b", "c", "_", ":", "A", "\xC3\xA9", "\xE2\x82\xAC", " "};
  auto random_text = [&](size_t max_len) {
    std::string s;
    size_t len = rng() % (max_len + 1);
    for (size_t i = 0; i < len; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    Registry r;
    for (int i = 0; i < 20; ++i) {
      std::string id = random_text(12) + random_text(70 * (round % 2));
      r.blocks[id] = BlockDef{id, {}, {}};
    }
    std::string query = random_text(round % 3 == 0 ? 80 : 58);
    auto got = suggest_ids(r, query, r.blocks.size());
    ASSERT_EQ(got.size(), r.blocks.size());

    std::string q(trim_ws(first_chars(query, 256)));
    for (char& ch : q)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (!q.empty() && q.find(':') == std::string::npos) q = "minecraft:" + q;
    std::string qname = q.find(':') == std::string::npos ? q : q.substr(q.find(':') + 1);
    for (const IdSuggestion& s : got) {
      std::string lowered = s.id;
      for (char& ch : lowered)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      size_t expected = levenshtein(q, lowered);
      std::string name = s.id.find(':') == std::string::npos ? s.id : s.id.substr(s.id.find(':') + 1);
      if (!qname.empty() && name.find(qname) != std::string::npos)
        expected = std::min(expected, name.size() - qname.size());
      ASSERT_EQ(s.distance, expected) << "query `" << query << "` id `" << s.id << "`";
    }
    for (size_t i = 1; i < got.size(); ++i) {
      ASSERT_TRUE(got[i - 1].distance < got[i].distance ||
                  (got[i - 1].distance == got[i].distance && got[i - 1].id < got[i].id));
    }
  }
}

}  // namespace
}  // namespace brindlex
