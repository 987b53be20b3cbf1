#include "suggest.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "platform/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex {

namespace {

// Unicode scalar values of a text; invalid bytes read as U+FFFD first, the
// same way the rest of the system counts them.
std::vector<uint32_t> scalars(std::string_view text) {
  std::string lossy;
  if (!is_valid_utf8(text)) {
    lossy = utf8_lossy(text);
    text = lossy;
  }
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    uint32_t cp;
    size_t len;
    if (b < 0x80) {
      cp = b;
      len = 1;
    } else if (b < 0xE0) {
      cp = b & 0x1F;
      len = 2;
    } else if (b < 0xF0) {
      cp = b & 0x0F;
      len = 3;
    } else {
      cp = b & 0x07;
      len = 4;
    }
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    out.push_back(cp);
    i += len;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

char lower_ascii(char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Two-row edit distance; `row` is scratch space of at least m + 1 cells.
template <class A, class B>
size_t distance(const A* a, size_t n, const B* b, size_t m, std::vector<uint32_t>& row) {
  row.resize(m + 1);
  for (size_t j = 0; j <= m; ++j) row[j] = static_cast<uint32_t>(j);
  for (size_t i = 0; i < n; ++i) {
    uint32_t diagonal = row[0];
    row[0] = static_cast<uint32_t>(i + 1);
    const auto ca = static_cast<uint32_t>(a[i]);
    for (size_t j = 0; j < m; ++j) {
      uint32_t above = row[j + 1];
      uint32_t cost = ca == static_cast<uint32_t>(b[j]) ? 0 : 1;
      uint32_t best = std::min(above + 1, row[j] + 1);
      best = std::min(best, diagonal + cost);
      diagonal = above;
      row[j + 1] = best;
    }
  }
  return row[m];
}

// Edit distance between a pattern of m (1 to 64) characters and a text, 64
// cells at a time (Myers' bit-vector method in Hyyro's form for the distance
// of whole strings). A Column is the state after some of the text: the
// vertical steps of the current column (+1 where pv has a bit, -1 where mv
// has one) and its last cell, the distance so far. Fed the whole text it
// gives exactly the result of `distance`.
struct Column {
  uint64_t pv = ~uint64_t{0};  // the column before any text: 0, 1, 2, ... m
  uint64_t mv = 0;
  size_t score = 0;

  static Column start(size_t m) { return Column{~uint64_t{0}, 0, m}; }

  // Reads n more text characters; `eq(j)` is the set of pattern positions
  // whose character equals the j-th of them.
  template <class Eq>
  void advance(size_t m, size_t n, Eq&& eq) {
    const uint64_t top = uint64_t{1} << (m - 1);
    for (size_t j = 0; j < n; ++j) {
      const uint64_t match = eq(j);
      const uint64_t xv = match | mv;
      const uint64_t xh = (((match & pv) + pv) ^ pv) | match;
      uint64_t ph = mv | ~(xh | pv);
      uint64_t mh = pv & xh;
      if (ph & top) ++score;
      if (mh & top) --score;
      ph = (ph << 1) | 1;  // the first row grows by one per text character
      mh <<= 1;
      pv = mh | ~(xv | ph);
      mv = ph & xv;
    }
  }

  // The column's cells: out[i] is the distance between the pattern's first i
  // characters and the text read so far (`read` characters).
  void cells(size_t m, size_t read, uint32_t* out) const {
    out[0] = static_cast<uint32_t>(read);
    for (size_t i = 0; i < m; ++i) out[i + 1] = out[i] + ((pv >> i) & 1) - ((mv >> i) & 1);
  }
};

inline constexpr size_t kMaxBitPattern = 64;

// The position sets of a lower-case pattern of 1 to 64 characters. An upper
// case ASCII letter of a text finds the positions of its lower-case form, so
// texts are compared as if lowered.
class BitPattern {
 public:
  explicit BitPattern(const std::vector<uint32_t>& pattern) {
    for (size_t i = 0; i < pattern.size(); ++i) {
      uint64_t bit = uint64_t{1} << i;
      if (pattern[i] < 128) {
        ascii_[pattern[i]] |= bit;
      } else {
        auto it =
            std::find_if(other_.begin(), other_.end(), [&](const auto& e) { return e.first == pattern[i]; });
        if (it == other_.end()) {
          other_.emplace_back(pattern[i], bit);
        } else {
          it->second |= bit;
        }
      }
    }
    for (char ch = 'A'; ch <= 'Z'; ++ch) ascii_[int(ch)] = ascii_[int(lower_ascii(ch))];
  }

  uint64_t mask(uint32_t ch) const {
    if (ch < 128) return ascii_[ch];
    for (const auto& [cp, bits] : other_)
      if (cp == ch) return bits;
    return 0;
  }

 private:
  uint64_t ascii_[128] = {};
  std::vector<std::pair<uint32_t, uint64_t>> other_;
};

std::string_view name_part(std::string_view id) {
  size_t colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

// Character counts in 32 classes (each lower-case letter, digits, "_", ":",
// "-./", other ASCII, everything else), each at most 255. One edit changes
// one count by one, or two counts by one each in opposite directions, so the
// counts of two texts bound their edit distance from below; lumping
// characters into classes and stopping at 255 only weakens the bounds.
constexpr size_t kClasses = 32;
using ClassCounts = std::array<uint8_t, kClasses>;

size_t class_of(uint32_t ch) {
  if (ch >= 'a' && ch <= 'z') return ch - 'a';
  if (ch >= 'A' && ch <= 'Z') return ch - 'A';
  if (ch >= '0' && ch <= '9') return 26;
  if (ch == '_') return 27;
  if (ch == ':') return 28;
  if (ch == '-' || ch == '.' || ch == '/') return 29;
  return ch < 128 ? 30 : 31;
}

void count_char(ClassCounts& counts, uint32_t ch) {
  uint8_t& n = counts[class_of(ch)];
  if (n < 255) ++n;
}

constexpr size_t kNone = std::numeric_limits<size_t>::max();

constexpr std::array<int16_t, 128> make_no_codes() {
  std::array<int16_t, 128> codes{};
  codes.fill(-1);
  return codes;
}

#if defined(__SSE2__)
inline __m128i load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline size_t sum_bytes(__m128i a, __m128i b) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i sums = _mm_add_epi64(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero));
  return static_cast<size_t>(_mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4));
}
#endif

// The characters `text` has beyond `have`: a text needs at least that many
// insertions or substitutions to be made from one with the counts `have`.
size_t missing(const ClassCounts& have, const ClassCounts& text) {
#if defined(__SSE2__)
  return sum_bytes(_mm_subs_epu8(load16(text.data()), load16(have.data())),
                   _mm_subs_epu8(load16(text.data() + 16), load16(have.data() + 16)));
#else
  size_t n = 0;
  for (size_t i = 0; i < kClasses; ++i) n += text[i] > have[i] ? text[i] - have[i] : 0;
  return n;
#endif
}

// At most the edit distance between a text with the counts `a` and one made
// of a text with the counts `b1` followed by one with the counts `b2`: the
// larger of what either has beyond the other.
size_t bag_distance(const ClassCounts& a, const ClassCounts& b1, const ClassCounts& b2) {
  ClassCounts b;
  for (size_t i = 0; i < kClasses; ++i) b[i] = static_cast<uint8_t>(std::min(255, b1[i] + b2[i]));
  return std::max(missing(a, b), missing(b, a));
}

// Whether every class holds at least as many characters in `text` as in
// `part`, which counts only its ASCII characters: true whenever that lower
// case `part` is a piece of a text whose lowered form has the counts `text`.
bool may_contain(const ClassCounts& text, const ClassCounts& part) { return missing(text, part) == 0; }

// Catalogue namespaces with fewer ids than this share one group without a
// prefix, so the work done once per group stays small beside the ids.
constexpr size_t kMinGroup = 8;
// Ids per block: a block is looked at as a whole before its ids are.
constexpr size_t kBlock = 16;
// The most cuts of the query checked one by one by character counts; past
// that (long queries) the whole id's counts are used instead.
constexpr size_t kMaxCutsChecked = 48;

}  // namespace

// What suggest_ids derives from a catalogue's ids, made once per set of ids.
//
// Invariants: ids are numbered by rank, their position in the registry's
// byte order, which is also the order of equal scores. Every id is split into
// a prefix and a rest. Ids of a namespace with at least kMinGroup ids form a
// group whose prefix is the namespace with its ":"; the other ids form one
// group whose prefix is empty. Slots list the ids group by group, within a
// group by the rest's character count and then its text, with what a search
// reads for every id it looks at; blocks cut a group's slots into runs of at
// most kBlock of one rest length. Ranks, slots and character counts are
// 32-bit: a catalogue holds far fewer ids, and far shorter ones. Built once,
// then only read.
struct SuggestIndex {
  struct Group {
    uint32_t first_block;  // its blocks are [first_block, end_block)
    uint32_t end_block;
    size_t prefix_begin;  // its lowered prefix is prefixes[prefix_begin, prefix_end)
    size_t prefix_end;
    ClassCounts prefix_counts;
    ClassCounts fewest;  // per class, the fewest any rest of the group has
    uint32_t shortest;   // the fewest characters any rest has
    uint32_t longest;    // the most
    size_t prefix_length() const { return prefix_end - prefix_begin; }
  };
  struct Block {
    uint32_t first;  // its slots are [first, end)
    uint32_t end;
    uint32_t rest_chars;
    uint32_t shortest_name;  // in bytes
    ClassCounts fewest;      // per class, over the block's rests
    ClassCounts most;
  };

  // By rank.
  std::string text;                // the ids as stored, one after another
  std::vector<size_t> start;       // id r is text[start[r], start[r + 1])
  std::vector<size_t> name_start;  // its name part begins at text[name_start[r]]
  std::vector<uint32_t> wide;      // lowered characters of the ids that are not ASCII
  std::vector<size_t> wide_start;  // id r's are wide[wide_start[r], wide_start[r + 1]), none if ASCII

  std::vector<Group> groups;
  std::vector<Block> blocks;
  std::vector<uint32_t> prefixes;  // lowered characters

  // By slot.
  std::vector<uint32_t> rank;
  std::vector<ClassCounts> rest_counts;
  std::vector<uint32_t> name_bytes;  // byte length of the name part

  // The slots by the hash of their name part (then slot): the ids of one
  // name are neighbours.
  std::vector<std::pair<size_t, uint32_t>> by_name;

  // The last few answers, for a text asked again, as when one batch names the
  // same unknown block thousands of times. Guarded by its own mutex: the index
  // is shared by copies of a registry, which may be read at once.
  class Recent {
   public:
    std::optional<std::vector<IdSuggestion>> find(const std::string& query, size_t limit) const {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const Entry& e : entries_) {
        if (e.limit == limit && e.query == query) return e.answer;
      }
      return std::nullopt;
    }

    void remember(const std::string& query, size_t limit, const std::vector<IdSuggestion>& answer) {
      if (limit > kMaxLimit) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (entries_.size() < kEntries) {
        entries_.push_back({query, limit, answer});
      } else {
        entries_[next_] = {query, limit, answer};
        next_ = (next_ + 1) % kEntries;
      }
    }

   private:
    static constexpr size_t kEntries = 8;
    static constexpr size_t kMaxLimit = 16;  // larger answers are not kept
    struct Entry {
      std::string query;  // trimmed, lowered, with its namespace
      size_t limit;
      std::vector<IdSuggestion> answer;
    };
    mutable std::mutex mutex_;  // guards entries_ and next_
    std::vector<Entry> entries_;
    size_t next_ = 0;  // the entry replaced next once all are used
  };
  mutable Recent recent;

  size_t size() const { return start.size() - 1; }
  std::string_view id(size_t r) const {
    return std::string_view(text).substr(start[r], start[r + 1] - start[r]);
  }
  std::string_view name(size_t r) const {
    return std::string_view(text).substr(name_start[r], start[r + 1] - name_start[r]);
  }
  bool ascii(size_t r) const { return wide_start[r] == wide_start[r + 1]; }
};

namespace {

std::shared_ptr<const SuggestIndex> build_index(const BlockMap::Map& blocks) {
  auto index = std::make_shared<SuggestIndex>();
  SuggestIndex& x = *index;
  const size_t n = blocks.size();

  // The ids, and the runs of ids that share a namespace (ids in byte order
  // with the same prefix are neighbours).
  struct Namespace {
    uint32_t first;
    uint32_t end;
    uint32_t bytes;  // of the prefix with its ":"
  };
  std::vector<Namespace> namespaces;
  x.start.reserve(n + 1);
  x.name_start.reserve(n);
  x.wide_start.reserve(n + 1);
  x.wide_start.push_back(0);
  for (const auto& [id, def] : blocks) {
    (void)def;
    const auto rank = static_cast<uint32_t>(x.start.size());
    const auto at = x.text.size();
    x.start.push_back(at);
    x.text += id;
    const size_t name_bytes = name_part(id).size();
    x.name_start.push_back(at + id.size() - name_bytes);
    if (!is_ascii(id)) {
      const std::vector<uint32_t> lowered = scalars(ascii_lower(id));
      x.wide.insert(x.wide.end(), lowered.begin(), lowered.end());
    }
    x.wide_start.push_back(x.wide.size());
    const auto prefix = static_cast<uint32_t>(name_bytes == id.size() ? 0 : id.size() - name_bytes);
    const std::string_view previous = namespaces.empty() ? std::string_view() : x.id(namespaces.back().first);
    if (prefix != 0 && !namespaces.empty() && namespaces.back().bytes == prefix &&
        previous.substr(0, prefix) == std::string_view(id).substr(0, prefix)) {
      namespaces.back().end = rank + 1;
    } else {
      namespaces.push_back({rank, rank + 1, prefix});
    }
  }
  x.start.push_back(x.text.size());

  // Calls `f` with each lowered character of id r from its `skip`-th on.
  auto for_each_char = [&](uint32_t r, size_t skip, auto&& f) {
    if (x.ascii(r)) {
      for (char ch : x.id(r).substr(skip))
        f(static_cast<uint32_t>(static_cast<unsigned char>(lower_ascii(ch))));
    } else {
      for (size_t k = x.wide_start[r] + skip; k < x.wide_start[r + 1]; ++k) f(x.wide[k]);
    }
  };
  auto char_count = [&](uint32_t r) {
    return x.ascii(r) ? x.start[r + 1] - x.start[r] : x.wide_start[r + 1] - x.wide_start[r];
  };

  // One group: its ids sorted by their rests, cut into blocks.
  x.rank.reserve(n);
  x.rest_counts.reserve(n);
  x.name_bytes.reserve(n);
  auto add_group = [&](const std::vector<uint32_t>& prefix, std::vector<uint32_t>& ranks) {
    // By the rest's length, then its text, so that a block's rests are alike.
    const size_t skip = prefix.size();
    std::vector<std::tuple<uint32_t, std::string_view, uint32_t>> entries;
    entries.reserve(ranks.size());
    for (uint32_t r : ranks) {
      const auto rest_chars = static_cast<uint32_t>(char_count(r) - skip);
      entries.emplace_back(rest_chars, x.name(r), r);
    }
    std::sort(entries.begin(), entries.end());

    SuggestIndex::Group g{};
    g.first_block = static_cast<uint32_t>(x.blocks.size());
    g.prefix_begin = x.prefixes.size();
    x.prefixes.insert(x.prefixes.end(), prefix.begin(), prefix.end());
    g.prefix_end = x.prefixes.size();
    for (uint32_t ch : prefix) count_char(g.prefix_counts, ch);
    g.fewest.fill(255);
    g.shortest = std::get<0>(entries.front());
    g.longest = std::get<0>(entries.back());
    for (const auto& [rest_chars, name, rank] : entries) {
      const auto slot = static_cast<uint32_t>(x.rank.size());
      ClassCounts counts{};
      for_each_char(rank, skip, [&](uint32_t ch) { count_char(counts, ch); });
      const auto name_bytes = static_cast<uint32_t>(name.size());
      x.rank.push_back(rank);
      x.rest_counts.push_back(counts);
      x.name_bytes.push_back(name_bytes);
      if (x.blocks.size() == g.first_block || x.blocks.back().rest_chars != rest_chars ||
          x.blocks.back().end - x.blocks.back().first == kBlock) {
        SuggestIndex::Block b{};
        b.first = slot;
        b.rest_chars = rest_chars;
        b.shortest_name = name_bytes;
        b.fewest = counts;
        b.most = counts;
        x.blocks.push_back(b);
      }
      SuggestIndex::Block& b = x.blocks.back();
      b.end = slot + 1;
      b.shortest_name = std::min(b.shortest_name, name_bytes);
      for (size_t c = 0; c < kClasses; ++c) {
        b.fewest[c] = std::min(b.fewest[c], counts[c]);
        b.most[c] = std::max(b.most[c], counts[c]);
        g.fewest[c] = std::min(g.fewest[c], counts[c]);
      }
    }
    g.end_block = static_cast<uint32_t>(x.blocks.size());
    x.groups.push_back(g);
  };

  std::vector<uint32_t> others;
  for (const Namespace& ns : namespaces) {
    std::vector<uint32_t> ranks(ns.end - ns.first);
    std::iota(ranks.begin(), ranks.end(), ns.first);
    if (ns.bytes == 0 || ranks.size() < kMinGroup) {
      others.insert(others.end(), ranks.begin(), ranks.end());
      continue;
    }
    std::vector<uint32_t> prefix;
    for_each_char(ns.first, 0, [&](uint32_t ch) { prefix.push_back(ch); });
    prefix.resize(prefix.size() - scalars(x.name(ns.first)).size());
    add_group(prefix, ranks);
  }
  if (!others.empty()) add_group({}, others);

  x.by_name.reserve(n);
  for (uint32_t slot = 0; slot < n; ++slot)
    x.by_name.emplace_back(std::hash<std::string_view>()(x.name(x.rank[slot])), slot);
  std::sort(x.by_name.begin(), x.by_name.end());
  return index;
}

// The `limit` best (score, rank) pairs seen so far: a max-heap, so the worst
// kept pair is at the front.
class Best {
 public:
  explicit Best(size_t limit) : limit_(limit) { heap_.reserve(std::min<size_t>(limit, 1024)); }

  // The highest score that can still be kept.
  size_t threshold() const { return heap_.size() < limit_ ? kNone : heap_.front().first; }

  void offer(size_t score, uint32_t rank) {
    if (heap_.size() < limit_) {
      heap_.emplace_back(score, rank);
      std::push_heap(heap_.begin(), heap_.end());
    } else if (std::make_pair(score, rank) < heap_.front()) {
      std::pop_heap(heap_.begin(), heap_.end());
      heap_.back() = {score, rank};
      std::push_heap(heap_.begin(), heap_.end());
    }
  }

  // Closest first, ties in rank order.
  std::vector<std::pair<size_t, uint32_t>> sorted() && {
    std::sort_heap(heap_.begin(), heap_.end());
    return std::move(heap_);
  }

 private:
  size_t limit_;
  std::vector<std::pair<size_t, uint32_t>> heap_;
};

// One query against an index. The score of an id is its edit distance to the
// query, lowered to the name bonus (the length difference of the name parts)
// when the id's name contains the query's.
//
// The edit distance between the query q and an id made of a prefix p and a
// rest is the least, over the ways of cutting q in two, of the distance
// between q's head and p plus that between q's tail and the rest. The first
// term is the same for a whole group: its column (the distances of every
// head of q to p) is worked out once per group. With what is known of a rest
// (its length and character counts) it bounds the distance from below, for a
// group, a block and an id in turn; whatever a bound puts above the worst
// score kept is skipped, and only the ids left are scored exactly. Groups are
// searched in the order of their bounds, until a bound passes that score.
//
// Name bonuses are found apart: ids whose name is the query's (bonus 0)
// first, by looking the name up; the others while a block is searched, or,
// for the groups never searched, at the end, block by block.
class Search {
 public:
  Search(const SuggestIndex& index, const std::string& query, size_t limit)
      : index_(index),
        query_name_(name_part(query)),
        chars_(scalars(query)),
        m_(chars_.size()),
        best_(limit) {
    for (uint32_t ch : chars_) count_char(counts_, ch);
    for (char ch : query_name_) {
      if (static_cast<unsigned char>(ch) < 128) count_char(name_counts_, static_cast<unsigned char>(ch));
    }
    if (m_ >= 1 && m_ <= kMaxBitPattern) {
      pattern_.emplace(chars_);
    } else if (m_ > kMaxBitPattern) {
      // A long query is the text and each short id the pattern: the query's
      // characters are numbered once, and an id marks its positions under
      // those numbers.
      code_.reserve(m_);
      for (uint32_t ch : chars_) {
        size_t code = code_of(ch);
        if (code == kNone) {
          code = distinct_.size();
          distinct_.push_back(ch);
          if (ch < 128) ascii_code_[ch] = static_cast<int16_t>(code);
        }
        code_.push_back(static_cast<uint32_t>(code));
      }
      id_masks_.resize(distinct_.size());
    }
  }

  std::vector<IdSuggestion> run() && {
    const size_t groups = index_.groups.size();
    tails_.resize(m_ + 1);
    for (size_t i = m_; i-- > 0;) {
      tails_[i] = tails_[i + 1];
      count_char(tails_[i], chars_[i]);
    }
    if (!pattern_) heads_.resize(groups * (m_ + 1));
    head_.resize(m_ + 1);
    spread_.resize(m_ + 1);
    columns_.resize(groups);
    least_.resize(groups);
    // The groups in the order of their bounds (a counting sort: the bounds
    // are small), each bound as high as the highest that can matter.
    std::vector<size_t> bounds(groups);
    size_t highest = 0;
    for (uint32_t g = 0; g < groups; ++g) {
      bounds[g] = group_bound(g);
      highest = std::max(highest, bounds[g]);
    }
    std::vector<uint32_t> first(highest + 2, 0);
    for (size_t bound : bounds) ++first[bound + 1];
    for (size_t v = 1; v < first.size(); ++v) first[v] += first[v - 1];
    std::vector<uint32_t> order(groups);
    for (uint32_t g = 0; g < groups; ++g) order[first[bounds[g]]++] = g;

    if (!query_name_.empty()) same_names();
    size_t searched = 0;
    for (; searched < groups && bounds[order[searched]] <= best_.threshold(); ++searched)
      search_group(order[searched]);
    // The groups left have edit distances above the worst score kept, so
    // only a name bonus can bring their ids in.
    // A bonus of 0 is a name the same as the query's, which same_names has.
    if (!query_name_.empty() && best_.threshold() > 0) {
      for (size_t k = searched; k < groups; ++k) bonus_only(order[k]);
    }

    std::vector<IdSuggestion> out;
    for (const auto& [score, rank] : std::move(best_).sorted())
      out.push_back(IdSuggestion{std::string(index_.id(rank)), score});
    return out;
  }

 private:
  // Works out the group's column and returns a lower bound of the edit
  // distance of every id in it.
  size_t group_bound(uint32_t g) {
    const SuggestIndex::Group& group = index_.groups[g];
    const uint32_t* prefix = index_.prefixes.data() + group.prefix_begin;
    const size_t p = group.prefix_length();
    // Cutting q before its i-th character costs at least head[i] plus the
    // difference between the length of q's tail and that of the nearest rest:
    // 0 for the cuts in [lo, hi], one more for each step away from them. As
    // neighbouring head cells differ by at most one, the least such cost is
    // the least head cell in [lo, hi], or the nearest cut's cost when none is.
    const int64_t lo = static_cast<int64_t>(m_) - group.longest;
    const int64_t hi = static_cast<int64_t>(m_) - group.shortest;
    const size_t from = static_cast<size_t>(std::max<int64_t>(lo, 0));  // the cuts [from, to] are in [lo, hi]
    const size_t to = static_cast<size_t>(std::max<int64_t>(hi + 1, 0));  // one past
    size_t least = p;
    size_t bound = from == 0 && to > 0 ? p : kNone;
    if (pattern_) {
      Column column = Column::start(m_);
      column.advance(m_, p, [&](size_t j) { return pattern_->mask(prefix[j]); });
      columns_[g] = column;
      // The cell after cut i is the one before plus the vertical step there.
      size_t cell = p;
      auto step = [&](size_t i) { return cell + ((column.pv >> i) & 1) - ((column.mv >> i) & 1); };
      size_t i = 0;
      for (; i + 1 < std::min(from, m_ + 1); ++i) least = std::min(least, cell = step(i));
      for (; i + 1 < std::min(to, m_ + 1); ++i) {
        cell = step(i);
        least = std::min(least, cell);
        bound = std::min(bound, cell);
      }
      for (; i < m_; ++i) least = std::min(least, cell = step(i));
    } else {
      uint32_t* head = heads_.data() + g * (m_ + 1);
      // The cells column by column: head[i] is the distance between q's first i
      // characters and the prefix read so far.
      for (size_t i = 0; i <= m_; ++i) head[i] = static_cast<uint32_t>(i);
      for (size_t j = 0; j < p; ++j) {
        uint32_t diagonal = head[0];
        head[0] = static_cast<uint32_t>(j + 1);
        for (size_t i = 1; i <= m_; ++i) {
          const uint32_t left = head[i];
          head[i] = std::min({left + 1, head[i - 1] + 1, diagonal + (chars_[i - 1] == prefix[j] ? 0u : 1u)});
          diagonal = left;
        }
      }
      for (size_t i = 1; i <= m_; ++i) {
        least = std::min<size_t>(least, head[i]);
        if (i >= from && i < to) bound = std::min<size_t>(bound, head[i]);
      }
    }
    if (hi < 0) bound = p + static_cast<size_t>(-hi);  // every rest is longer than q
    least_[g] = least;
    return std::max(bound, least + missing(counts_, group.fewest));
  }

  // Makes head_ the group's head cells, and spread_ its least cost of
  // cutting q for each tail length, by length alone: spread both ways from
  // the head cells.
  void spread(uint32_t g) {
    if (pattern_) {
      columns_[g].cells(m_, index_.groups[g].prefix_length(), head_.data());
    } else {
      std::copy_n(heads_.data() + g * (m_ + 1), m_ + 1, head_.data());
    }
    std::copy(head_.begin(), head_.end(), spread_.begin());
    for (size_t i = 1; i <= m_; ++i) spread_[i] = std::min(spread_[i], spread_[i - 1] + 1);
    for (size_t i = m_; i-- > 0;) spread_[i] = std::min(spread_[i], spread_[i + 1] + 1);
  }

  // The least cost of cutting q so that its tail matches a rest of `rest`
  // characters only by length.
  size_t cut_bound(size_t rest) const {
    // The tail of q after its first i characters has m - i of them.
    if (rest > m_) return spread_[0] + (rest - m_);
    return spread_[m_ - rest];
  }

  void search_group(uint32_t g) {
    const SuggestIndex::Group& group = index_.groups[g];
    spread(g);
    for (size_t b = group.first_block; b < group.end_block; ++b) {
      const SuggestIndex::Block& block = index_.blocks[b];
      const size_t threshold = best_.threshold();
      const size_t length_bound = cut_bound(block.rest_chars);
      const bool distance_may_keep = length_bound <= threshold &&
                                     least_[g] + missing(counts_, block.fewest) <= threshold &&
                                     block_cuts(g, block, threshold);
      const bool bonus_may_keep = names_may_score(block, threshold);
      if (!distance_may_keep && !bonus_may_keep) continue;
      for (size_t slot = block.first; slot < block.end; ++slot) {
        const size_t bonus = bonus_may_keep ? bonus_of(slot) : kNone;
        if (bonus == 0) continue;  // same_names has it
        if (!distance_may_keep) {
          // The edit distance is above the worst score kept, so a bonus within
          // it is the score.
          if (bonus != kNone) best_.offer(bonus, index_.rank[slot]);
          continue;
        }
        score(g, block, slot, length_bound, bonus);
      }
    }
  }

  // Scores one id of a block whose bounds allow its edit distance to be kept.
  void score(uint32_t g, const SuggestIndex::Block& block, size_t slot, size_t length_bound, size_t bonus) {
    const size_t threshold = best_.threshold();
    const uint32_t rank = index_.rank[slot];
    size_t bound = length_bound;
    if (bound <= threshold && bound < bonus) {
      const ClassCounts& rest = index_.rest_counts[slot];
      bound = std::max(bound, least_[g] + missing(counts_, rest));
      if (bound <= threshold && bound < bonus) {
        if (all_cuts_) {
          bound = std::max(bound, bag_distance(counts_, index_.groups[g].prefix_counts, rest));
        } else if (!some_cut_within(block.rest_chars, rest, threshold)) {
          bound = threshold + 1;
        }
      }
    }
    if (bonus <= bound) {
      best_.offer(bonus, rank);
    } else if (bound <= threshold) {
      best_.offer(std::min(bonus, edit_distance(g, block.rest_chars, slot)), rank);
    }
  }

  // Lists in cuts_ the cuts of q that may cost at most `threshold` for the
  // rests of a block by length, and tells whether one of them may also by
  // character counts (per class, the block's rests have at least `fewest`
  // and at most `most`). A cut costs at least the distance of q's head to the
  // prefix, plus at least the differences of the tail's length and counts
  // from the rest's. When there are too many cuts to check, all count.
  bool block_cuts(uint32_t g, const SuggestIndex::Block& block, size_t threshold) {
    cuts_.clear();
    all_cuts_ = true;
    if (threshold == kNone) return true;
    const size_t rest_chars = block.rest_chars;
    // Only cuts whose tail length is within the slack of the rest's can be.
    const size_t slack = threshold - least_[g];
    if (rest_chars > m_ + slack) return false;
    const size_t lowest = rest_chars + slack < m_ ? m_ - rest_chars - slack : 0;
    const size_t highest = std::min(m_, m_ + slack - rest_chars);
    if (highest - lowest > kMaxCutsChecked) return true;
    all_cuts_ = false;
    bool some = false;
    for (size_t i = lowest; i <= highest; ++i) {
      const size_t tail = m_ - i;
      const size_t length_cost = tail > rest_chars ? tail - rest_chars : rest_chars - tail;
      if (head_[i] + length_cost > threshold) continue;
      cuts_.push_back(static_cast<uint32_t>(i));
      if (!some) {
        const size_t counts_cost = std::max(missing(block.most, tails_[i]), missing(tails_[i], block.fewest));
        some = head_[i] + counts_cost <= threshold;
      }
    }
    return some;
  }

  // Whether some cut of cuts_ may cost at most `threshold` for one rest.
  bool some_cut_within(size_t rest_chars, const ClassCounts& rest, size_t threshold) const {
    if (all_cuts_) return true;
    for (uint32_t i : cuts_) {
      const size_t tail = m_ - i;
      const size_t length_cost = tail > rest_chars ? tail - rest_chars : rest_chars - tail;
      if (head_[i] + length_cost > threshold) continue;
      const size_t counts_cost = std::max(missing(rest, tails_[i]), missing(tails_[i], rest));
      if (head_[i] + counts_cost <= threshold) return true;
    }
    return false;
  }

  // The ids whose name part is the query's: their score is 0.
  void same_names() {
    const size_t hash = std::hash<std::string_view>()(query_name_);
    for (auto it = std::lower_bound(index_.by_name.begin(), index_.by_name.end(),
                                    std::make_pair(hash, uint32_t{0}));
         it != index_.by_name.end() && it->first == hash; ++it) {
      const uint32_t rank = index_.rank[it->second];
      if (index_.name(rank) == query_name_) best_.offer(0, rank);
    }
  }

  // The name bonuses of a group whose edit distances are all above the worst
  // score kept.
  void bonus_only(uint32_t g) {
    const SuggestIndex::Group& group = index_.groups[g];
    for (size_t b = group.first_block; b < group.end_block; ++b) {
      const SuggestIndex::Block& block = index_.blocks[b];
      if (!names_may_score(block, best_.threshold())) continue;
      for (size_t slot = block.first; slot < block.end; ++slot) {
        const size_t bonus = bonus_of(slot);
        if (bonus != 0 && bonus != kNone) best_.offer(bonus, index_.rank[slot]);
      }
    }
  }

  // Whether some id of the block may have a name bonus of at most
  // `threshold`. A block mixes name lengths, and a name no longer than the
  // query's may be the query's itself (bonus 0).
  bool names_may_score(const SuggestIndex::Block& block, size_t threshold) const {
    if (query_name_.empty()) return false;
    const size_t least = block.shortest_name > query_name_.size() ? block.shortest_name - query_name_.size() : 0;
    return least <= threshold && may_contain(block.most, name_counts_);
  }

  size_t name_round_of(size_t name_bytes) const {
    if (query_name_.empty() || name_bytes < query_name_.size()) return kNone;
    return name_bytes - query_name_.size();
  }

  // The id's name bonus when it can still be kept, else kNone.
  size_t bonus_of(size_t slot) const {
    const size_t round = name_round_of(index_.name_bytes[slot]);
    return round <= best_.threshold() && contains_name(slot) ? round : kNone;
  }

  // Whether the id's name part (as stored) contains the query's.
  bool contains_name(size_t slot) const {
    return may_contain(index_.rest_counts[slot], name_counts_) &&
           index_.name(index_.rank[slot]).find(query_name_) != std::string_view::npos;
  }

  // The number of a long query's character, kNone when it has none such.
  size_t code_of(uint32_t ch) const {
    if (ch < 128) return ascii_code_[ch] < 0 ? kNone : static_cast<size_t>(ascii_code_[ch]);
    auto it = std::find(distinct_.begin(), distinct_.end(), ch);
    return it == distinct_.end() ? kNone : static_cast<size_t>(it - distinct_.begin());
  }

  // The edit distance between the query and the lowered id in `slot`.
  size_t edit_distance(uint32_t g, size_t rest, size_t slot) {
    const uint32_t rank = index_.rank[slot];
    const size_t skip = index_.groups[g].prefix_length();
    const bool ascii = index_.ascii(rank);
    const auto* bytes = reinterpret_cast<const unsigned char*>(index_.text.data() + index_.start[rank]);
    const uint32_t* wide = index_.wide.data() + index_.wide_start[rank];
    if (pattern_) {
      // The group's column already holds the prefix.
      Column column = columns_[g];
      if (ascii) {
        column.advance(m_, rest, [&](size_t j) { return pattern_->mask(bytes[skip + j]); });
      } else {
        column.advance(m_, rest, [&](size_t j) { return pattern_->mask(wide[skip + j]); });
      }
      return column.score;
    }
    const size_t n = skip + rest;
    auto char_at = [&](size_t j) -> uint32_t { return ascii ? lower_ascii(char(bytes[j])) : wide[j]; };
    if (m_ == 0) return n;
    if (n == 0) return m_;
    if (n <= kMaxBitPattern) {
      std::fill(id_masks_.begin(), id_masks_.end(), 0);
      for (size_t j = 0; j < n; ++j) {
        const size_t code = code_of(char_at(j));
        if (code != kNone) id_masks_[code] |= uint64_t{1} << j;
      }
      Column column = Column::start(n);
      column.advance(n, m_, [&](size_t j) { return id_masks_[code_[j]]; });
      return column.score;
    }
    id_chars_.resize(n);
    for (size_t j = 0; j < n; ++j) id_chars_[j] = char_at(j);
    return distance(chars_.data(), m_, id_chars_.data(), n, row_);
  }

  const SuggestIndex& index_;
  const std::string_view query_name_;
  const std::vector<uint32_t> chars_;
  const size_t m_;
  ClassCounts counts_{};
  ClassCounts name_counts_{};
  std::optional<BitPattern> pattern_;
  std::vector<uint32_t> distinct_;                         // a long query's characters, each once
  std::array<int16_t, 128> ascii_code_ = make_no_codes();  // an ASCII character's place in distinct_, or -1
  std::vector<uint32_t> code_;                             // its characters as places in distinct_
  std::vector<uint64_t> id_masks_;                         // per distinct character, where a short id has it
  std::vector<uint32_t> id_chars_;
  std::vector<uint32_t> row_;
  std::vector<ClassCounts> tails_;  // tails_[i]: the counts of q's characters from the i-th on
  // Per group: the column after the prefix (short queries) or the head cells
  // (m + 1 each, other queries), and the least head cell.
  std::vector<Column> columns_;
  std::vector<uint32_t> heads_;
  std::vector<size_t> least_;
  // Of the group searched: its head cells and their spread; of the block
  // searched: the cuts worth checking, or all of them.
  std::vector<uint32_t> head_;
  std::vector<uint32_t> spread_;
  std::vector<uint32_t> cuts_;
  bool all_cuts_ = true;
  Best best_;
};

}  // namespace

size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<uint32_t> row;
  if (is_ascii(a) && is_ascii(b)) {
    auto ua = reinterpret_cast<const unsigned char*>(a.data());
    auto ub = reinterpret_cast<const unsigned char*>(b.data());
    return distance(ua, a.size(), ub, b.size(), row);
  }
  std::vector<uint32_t> sa = scalars(a);
  std::vector<uint32_t> sb = scalars(b);
  return distance(sa.data(), sa.size(), sb.data(), sb.size(), row);
}

std::vector<IdSuggestion> suggest_ids(const Registry& registry, std::string_view query, size_t limit) {
  if (limit == 0 || registry.blocks.empty()) return {};

  std::string q(trim_ws(first_chars(query, 256)));
  for (char& ch : q) ch = lower_ascii(ch);
  if (!q.empty() && q.find(':') == std::string::npos) q.insert(0, "minecraft:");

  const std::shared_ptr<const SuggestIndex> index = registry.blocks.suggest_index(&build_index);
  const size_t keep = std::min(limit, index->size());
  if (auto known = index->recent.find(q, keep)) return std::move(*known);
  std::vector<IdSuggestion> out = Search(*index, q, keep).run();
  index->recent.remember(q, keep, out);
  return out;
}

}  // namespace brindlex
