#include "suggest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "modded_registry.h"
#include "platform/text.h"

namespace brindlex {
namespace {

// The suggestions as they were first written, kept as the reference the
// indexed search must match exactly: every id scored with the plain two-row
// edit distance over Unicode scalar values, then a stable sort.
std::vector<uint32_t> reference_chars(std::string_view text) {
  const std::string valid = utf8_lossy(text);
  std::vector<uint32_t> out;
  for (size_t i = 0; i < valid.size();) {
    const Utf8Scalar sc = next_utf8_scalar(valid, i);
    out.push_back(sc.cp);
    i += sc.len;
  }
  return out;
}

size_t reference_distance(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  std::vector<uint32_t> cells(b.size() + 1);
  uint32_t* row = cells.data();
  for (size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 0; i < a.size(); ++i) {
    uint32_t diagonal = row[0];
    row[0] = static_cast<uint32_t>(i + 1);
    for (size_t j = 0; j < b.size(); ++j) {
      const uint32_t above = row[j + 1];
      const uint32_t substitution = diagonal + (a[i] == b[j] ? 0 : 1);
      const uint32_t indel = (above < row[j] ? above : row[j]) + 1;
      row[j + 1] = substitution < indel ? substitution : indel;
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The ids' characters are decoded once, since the tests ask many queries.
class Reference {
 public:
  explicit Reference(const Registry& registry) {
    for (const auto& [id, def] : registry.blocks) ids_.emplace_back(id, reference_chars(ascii_lower(id)));
  }

  std::vector<IdSuggestion> suggest(std::string_view query, size_t limit) const {
    if (limit == 0 || ids_.empty()) return {};
    std::string q(trim_ws(first_chars(query, 256)));
    q = ascii_lower(q);
    if (!q.empty() && q.find(':') == std::string::npos) q.insert(0, "minecraft:");
    const std::string_view query_name = name_of(q);
    const std::vector<uint32_t> query_chars = reference_chars(q);
    // Scores with the ids' places; ids in byte order, so a stable sort keeps
    // ties in that order.
    std::vector<std::pair<size_t, size_t>> scored;
    for (size_t i = 0; i < ids_.size(); ++i) {
      const auto& [id, chars] = ids_[i];
      size_t score = reference_distance(query_chars, chars);
      const std::string_view id_name = name_of(id);
      if (!query_name.empty() && id_name.find(query_name) != std::string_view::npos)
        score = std::min(score, id_name.size() - query_name.size());
      scored.emplace_back(score, i);
    }
    std::stable_sort(scored.begin(), scored.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<IdSuggestion> out;
    for (size_t i = 0; i < std::min(limit, scored.size()); ++i)
      out.push_back(IdSuggestion{ids_[scored[i].second].first, scored[i].first});
    return out;
  }

  size_t size() const { return ids_.size(); }

 private:
  static std::string_view name_of(std::string_view id) {
    const size_t colon = id.find(':');
    return colon == std::string_view::npos ? id : id.substr(colon + 1);
  }

  std::vector<std::pair<std::string, std::vector<uint32_t>>> ids_;
};

// A text as a C++ string literal's contents: printable ASCII as it is, every
// other byte as \xNN (closed with "" when a hex digit follows), so a failing
// case can be pasted back into a test.
std::string shown(std::string_view text) {
  std::string out;
  bool after_escape = false;
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x20 && byte < 0x7F && ch != '\\' && ch != '"') {
      if (after_escape && std::isxdigit(byte)) out += "\"\"";
      out += ch;
      after_escape = false;
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02X", byte);
      out += escape;
      after_escape = true;
    }
  }
  return "\"" + out + "\"";
}

std::string shown(const std::vector<IdSuggestion>& suggestions) {
  std::string out = "{";
  for (const IdSuggestion& s : suggestions)
    out += (out.size() > 1 ? ", " : "") + shown(s.id) + " " + std::to_string(s.distance);
  return out + "}";
}

// Compares the search with the reference for several limits: the reference's
// whole ranking is made once, and every limit must give its beginning.
void expect_as_reference(const Registry& registry, const Reference& reference, const std::string& query,
                         std::vector<size_t> limits) {
  const std::vector<IdSuggestion> ranking =
      reference.suggest(query, *std::max_element(limits.begin(), limits.end()));
  for (size_t limit : limits) {
    std::vector<IdSuggestion> expected(ranking.begin(), ranking.begin() + std::min(limit, ranking.size()));
    ASSERT_EQ(shown(suggest_ids(registry, query, limit)), shown(expected))
        << "query " << shown(query) << " limit " << limit;
  }
}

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

// Typing slips on ids of a catalogue shaped like a heavily modded game's.
TEST(SuggestIds, MatchesTheReferenceOnTyposOfAModdedCatalogue) {
  const Registry registry = test::modded_registry(30000);
  const Reference reference(registry);
  std::vector<std::string> ids;
  for (const auto& [id, def] : registry.blocks) ids.push_back(id);
  // A few ordinary ids from across the catalogue.
  const std::string a = ids[ids.size() / 3];
  const std::string b = ids[ids.size() / 2];
  const std::string vanilla = *std::find_if(ids.begin(), ids.end(), [](const std::string& id) {
    return id.starts_with("minecraft:") && id.size() > 24;
  });
  auto name_of = [](const std::string& id) { return id.substr(id.find(':') + 1); };
  auto edited = [](std::string id, size_t at, const std::string& with, size_t drop) {
    return id.replace(at, drop, with);
  };
  struct Case {
    const char* what;
    std::string query;
  };
  const Case cases[] = {
      {"a letter dropped", edited(a, a.size() - 3, "", 1)},
      {"a letter doubled", edited(b, b.find(':') + 3, std::string(1, b[b.find(':') + 3]), 0)},
      {"a letter replaced", edited(vanilla, vanilla.size() - 5, "q", 1)},
      {"two letters swapped", edited(a, a.find(':') + 2, std::string{a[a.find(':') + 3], a[a.find(':') + 2]}, 2)},
      {"two slips", edited(edited(b, 2, "", 1), b.size() - 4, "zz", 1)},
      {"upper case", ascii_lower(a) == a ? std::string("  ") + a + " " : a},
      {"all upper case", [&] {
         std::string up = b;
         for (char& ch : up) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
         return up;
       }()},
      {"namespace left out", name_of(a)},
      {"namespace left out of a vanilla id", name_of(vanilla)},
      {"another namespace", "create:" + name_of(b)},
      {"a misspelt namespace", "minecraf:" + name_of(vanilla)},
      {"the namespace alone", a.substr(0, a.find(':') + 1)},
      {"a name that is part of ids", "granite_sl"},
      {"a word many names hold", "cogwheel"},
      {"a word many names hold, upper case", "Cogwheel"},
      {"an exact id", a},
      {"empty text", ""},
      {"white space only", " \t\n"},
      {"a colon only", ":"},
      {"a colon first", ":" + name_of(a)},
      {"two colons", "a:b:" + name_of(a)},
      {"no such word", "zzyzx_qwv"},
      {"very long text", std::string(300, 'q') + a},
      {"long text under 64 characters", std::string(63 - a.size() % 60, 'x') + a},
      {"non-ASCII text", "caf\xC3\xA9_block"},
      {"non-ASCII in a typo", edited(b, b.size() - 2, "\xC3\xA9", 1)},
      {"a euro namespace", "\xE2\x82\xAC:euro_blok"},
      {"invalid UTF-8", "\xFF" + name_of(a)},
      {"the odd upper-case id", "create:cogwheel"},
      {"an id without namespace", "nonamespace_blok"},
      {"near the very long id", "longmod:" + std::string(68, 'x') + "_panel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_as_reference(registry, reference, c.query, {1, 3, 10});
  }
  // The whole ranking, for a typo and for text far from every id.
  expect_as_reference(registry, reference, cases[0].query, {registry.blocks.size()});
  expect_as_reference(registry, reference, "zzyzx_qwv", {registry.blocks.size()});
}

// Random slips on random ids, and random text over a small alphabet that
// holds upper case, colons, spaces and multi-byte characters.
TEST(SuggestIds, MatchesTheReferenceOnRandomQueries) {
  const Registry registry = test::modded_registry(30000);
  const Reference reference(registry);
  std::vector<std::string> ids;
  for (const auto& [id, def] : registry.blocks) ids.push_back(id);
  std::mt19937 rng(11);
  const std::vector<std::string> alphabet = {"a", "e", "o", "s", "_", ":", "S", "\xC3\xA9", " ", "x", "1"};
  for (int round = 0; round < 40; ++round) {
    std::string query;
    if (round % 4 == 3) {
      for (size_t len = rng() % 40; len > 0; --len) query += alphabet[rng() % alphabet.size()];
    } else {
      query = ids[rng() % ids.size()];
      for (size_t slips = 1 + rng() % 4; slips > 0 && !query.empty(); --slips) {
        const size_t at = rng() % query.size();
        const std::string ch = alphabet[rng() % alphabet.size()];
        switch (rng() % 4) {
          case 0:
            query.erase(at, 1);
            break;
          case 1:
            query.insert(at, ch);
            break;
          case 2:
            query.replace(at, 1, ch);
            break;
          default:
            if (at + 1 < query.size()) std::swap(query[at], query[at + 1]);
        }
      }
      if (round % 5 == 0) query = query.substr(query.find(':') + 1);
    }
    SCOPED_TRACE(round);
    expect_as_reference(registry, reference, query, {3, 7});
  }
}

// Once the list of kept ids is full, the search skips what its bounds put
// past the worst kept score; these catalogues mix name lengths (or byte and
// character counts) in one block of alike ids, where a bound that looked only
// at the block's shortest name skipped names holding the query's.
TEST(SuggestIds, MatchesTheReferenceOnceTheKeptListIsFull) {
  struct Case {
    const char* what;
    std::vector<std::string> ids;
    std::string query;
    size_t limit;
    std::vector<IdSuggestion> expected;
  };
  std::vector<std::string> stones;
  for (char last = 'a'; last <= 'i'; ++last) {
    if (last != 'e') stones.push_back(std::string("minecraft:ston") + last);
  }
  stones.push_back("aa:stone1");
  stones.push_back("abcde:sto");
  const Case cases[] = {
      {"a longer name holds the query's beside a shorter one",
       stones,
       "stone",
       3,
       {{"aa:stone1", 1}, {"minecraft:stona", 1}, {"minecraft:stonb", 1}}},
      {"the id named as the query is listed once",
       {"a:", "b:", "ab:x", "c:ne"},
       "ne",
       3,
       {{"c:ne", 0}, {"a:", 10}, {"ab:x", 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Registry registry;
    for (const std::string& id : c.ids) registry.blocks[id] = BlockDef{id, {}, {}};
    EXPECT_EQ(shown(Reference(registry).suggest(c.query, c.limit)), shown(c.expected));
    EXPECT_EQ(shown(suggest_ids(registry, c.query, c.limit)), shown(c.expected));
  }
  // A namespace of one id shares a group with ids of other lengths.
  const Registry modded = test::modded_registry(30000);
  const std::vector<IdSuggestion> euro = suggest_ids(modded, "uro_block", 3);
  ASSERT_FALSE(euro.empty());
  EXPECT_EQ(shown({euro[0]}), shown({{"\xE2\x82\xAC:euro_block", 1}}));
  expect_as_reference(modded, Reference(modded), "uro_block", {1, 3, 10});
}

// Random catalogues and queries for the differential below. A catalogue has
// namespaces of every size (those with fewer than 8 ids share one group with
// the ids that have none), names of mixed lengths built from pieces that
// overlap (so names often hold the query's), upper case, non-ASCII and
// invalid UTF-8.
class RandomCases {
 public:
  explicit RandomCases(uint32_t seed) : rng_(seed) {}

  std::vector<std::string> catalogue() {
    static const char* const kNamespaces[] = {
        "minecraft:", "a:", "ab:", "\xE2\x82\xAC:", "caf\xC3\xA9:", "Mod:", "", "x\xFF:", "a:b:", "create:"};
    std::vector<std::string> ids;
    for (size_t k = 1 + below(5); k > 0; --k) {
      const std::string ns = kNamespaces[below(std::size(kNamespaces))];
      const size_t count = below(2) == 0 ? 1 + below(7) : 8 + below(30);
      for (size_t i = 0; i < count; ++i) ids.push_back(ns + name());
    }
    return ids;
  }

  std::string query(const std::vector<std::string>& ids) {
    const std::string& id = ids[below(ids.size())];
    const size_t colon = id.find(':');
    const std::string id_name = colon == std::string::npos ? id : id.substr(colon + 1);
    switch (below(10)) {
      case 0:  // a piece of a name, which many names hold
        return id_name.substr(below(id_name.size() + 1) / 2, 1 + below(6));
      case 1:
        return std::string(below(2) == 0 ? "" : " \t");
      case 2:  // a namespace alone
        return colon == std::string::npos ? std::string(":") : id.substr(0, colon + 1);
      case 3: {  // a long text (only its first 256 characters count past 300)
        std::string text;
        const size_t length = below(2) == 0 ? 80 : 300;
        while (text.size() < length) text += piece();
        return text;
      }
      case 4:
        return random_text(below(10));
      case 5: {
        std::string upper = id;
        for (char& ch : upper) ch = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
        return upper;
      }
      default: {  // an id, or its name, with a few slips
        std::string text = below(3) == 0 ? id_name : id;
        for (size_t slips = below(4); slips > 0; --slips) {
          const size_t at = below(text.size() + 1);
          if (below(2) == 0 && at < text.size()) {
            text.erase(at, 1);
          } else {
            text.insert(at, piece());
          }
        }
        return text;
      }
    }
  }

  size_t limit() { return 1 + below(12); }

 private:
  size_t below(size_t n) { return n == 0 ? 0 : rng_() % n; }

  std::string piece() {
    static const char* const kPieces[] = {"stone", "st", "one", "ne",  "o",        "_",
                                          "e",     "S",  "x",   "uro", "\xC3\xA9", "\xE2\x82\xAC",
                                          "\xFF",  ":",  "bl",  "ock", "\xC3"};
    return kPieces[below(std::size(kPieces))];
  }

  std::string random_text(size_t pieces) {
    std::string text;
    for (; pieces > 0; --pieces) text += piece();
    return text;
  }

  std::string name() {
    if (below(25) == 0) return std::string(60 + below(20), 'x') + random_text(1);
    return random_text(below(7));
  }

  std::mt19937 rng_;
};

// The reference and the search, compared at small limits on random
// catalogues and queries. On a difference the test counts all of them, then
// shows the first one with the catalogue cut down to the ids it needs.
TEST(SuggestIds, MatchesTheReferenceAtSmallLimitsOnRandomCatalogues) {
  RandomCases random(33);
  struct Failure {
    std::vector<std::string> ids;
    std::string query;
    size_t limit;
  };
  auto differs = [](const std::vector<std::string>& ids, const std::string& query, size_t limit) {
    Registry registry;
    for (const std::string& id : ids) registry.blocks[id] = BlockDef{id, {}, {}};
    return suggest_ids(registry, query, limit) != Reference(registry).suggest(query, limit);
  };
  std::optional<Failure> first;
  size_t queries = 0;
  size_t differing = 0;
  for (int round = 0; round < 300; ++round) {
    const std::vector<std::string> ids = random.catalogue();
    Registry registry;
    for (const std::string& id : ids) registry.blocks[id] = BlockDef{id, {}, {}};
    const Reference reference(registry);
    for (int k = 0; k < 40; ++k) {
      const std::string query = random.query(ids);
      const size_t limit = random.limit();
      ++queries;
      if (suggest_ids(registry, query, limit) == reference.suggest(query, limit)) continue;
      ++differing;
      if (!first) first = Failure{ids, query, limit};
    }
  }
  if (!first) return;
  // Drops ids one at a time while the answers still differ.
  std::vector<std::string>& ids = first->ids;
  for (size_t i = ids.size(); i-- > 0;) {
    std::vector<std::string> fewer = ids;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    if (!fewer.empty() && differs(fewer, first->query, first->limit)) ids = std::move(fewer);
  }
  Registry registry;
  std::string listed;
  for (const std::string& id : ids) {
    registry.blocks[id] = BlockDef{id, {}, {}};
    listed += (listed.empty() ? "" : ", ") + shown(id);
  }
  ADD_FAILURE() << differing << " of " << queries
                << " queries differ from the reference; the first, cut down:\n"
                << "  ids {" << listed << "}\n  query " << shown(first->query) << " limit " << first->limit
                << "\n  reference " << shown(Reference(registry).suggest(first->query, first->limit))
                << "\n  search    " << shown(suggest_ids(registry, first->query, first->limit));
}

// Whatever the search keeps about the ids must follow every change of them.
TEST(SuggestIds, FollowsChangesOfTheCatalogue) {
  Registry r = registry_with({"minecraft:stone", "minecraft:dirt", "create:shaft"});
  auto first = [&](const Registry& reg, const char* query) { return suggest_ids(reg, query, 1).at(0); };
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:stone", 1}));

  r.blocks["minecraft:stonr"] = BlockDef{"minecraft:stonr", {}, {}};
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:stonr", 0}));
  r.blocks.erase("minecraft:stonr");
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:stone", 1}));
  r.blocks.insert_or_assign("minecraft:stonr", BlockDef{});
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:stonr", 0}));
  r.blocks.erase(r.blocks.find("minecraft:stonr"));
  r.blocks.emplace("minecraft:stonx", BlockDef{});
  EXPECT_EQ(suggest_ids(r, "stonr", 2)[1], (IdSuggestion{"minecraft:stonx", 1}));

  // A copy keeps its own ids: changing one leaves the other's suggestions.
  Registry copy = r;
  copy.blocks.try_emplace("minecraft:stonr");
  EXPECT_EQ(first(copy, "stonr"), (IdSuggestion{"minecraft:stonr", 0}));
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:stone", 1}));

  Registry other = registry_with({"create:stonr"});
  other.source = "registry-dump";
  merge_registry(r, std::move(other));
  EXPECT_EQ(first(r, "create:stonr"), (IdSuggestion{"create:stonr", 0}));

  r.blocks = BlockMap::Map{{"mod:granite", BlockDef{}}};
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"mod:granite", 11}));
  r.blocks.clear();
  EXPECT_TRUE(suggest_ids(r, "stonr", 3).empty());
  r.blocks["minecraft:sand"];
  EXPECT_EQ(first(r, "stonr"), (IdSuggestion{"minecraft:sand", 3}));
}

}  // namespace
}  // namespace brindlex
