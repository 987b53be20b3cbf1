#include "suggest.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "platform/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brindlex {

namespace {

// Unicode scalar values of a text, each invalid stretch read as one U+FFFD,
// the way the rest of the system counts characters.
std::vector<uint32_t> scalars(std::string_view text) {
  std::vector<uint32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Scalar sc = next_utf8_scalar(text, i);
    out.push_back(sc.ok ? sc.cp : 0xFFFD);
    i += sc.len;
  }
  return out;
}

bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

// Two-row edit distance of a (n characters) and b (m). `row` has m + 1 cells
// and ends as the last row: row[j] is the distance between a and b's first j
// characters.
template <class A, class B>
size_t distance(const A* a, size_t n, const B* b, size_t m, uint32_t* row) {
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

// The position sets of a pattern of 1 to 64 characters: for a character, the
// positions where the pattern has it.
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
// "-./", other ASCII, everything else), each at most 255, of lowered texts.
// One edit changes one count by one, or two counts by one each in opposite
// directions, so the counts of two texts bound their edit distance from
// below; lumping characters into classes and stopping at 255 only weakens the
// bounds.
constexpr size_t kClasses = 32;
using ClassCounts = std::array<uint8_t, kClasses>;

size_t class_of(uint32_t ch) {
  if (ch >= 'a' && ch <= 'z') return ch - 'a';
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

// At most the edit distance between texts with the counts `a` and `b`: the
// larger of what either has beyond the other.
size_t bag_distance(const ClassCounts& a, const ClassCounts& b) {
  return std::max(missing(a, b), missing(b, a));
}

// The same for a text `b1` followed by a text `b2`.
size_t bag_distance(const ClassCounts& a, const ClassCounts& b1, const ClassCounts& b2) {
  ClassCounts b;
  for (size_t i = 0; i < kClasses; ++i) b[i] = static_cast<uint8_t>(std::min(255, b1[i] + b2[i]));
  return bag_distance(a, b);
}

// Whether every class holds at least as many characters in `text` as in
// `part`, which counts only its ASCII characters: true whenever that lower
// case `part` is a piece of a text whose lowered form has the counts `text`.
bool may_contain(const ClassCounts& text, const ClassCounts& part) { return missing(text, part) == 0; }

// How far a length is from the range [shortest, longest].
size_t gap(size_t length, size_t shortest, size_t longest) {
  if (length < shortest) return shortest - length;
  return length > longest ? length - longest : 0;
}

// Catalogue namespaces with fewer ids than this share one group without a
// prefix, so the work done once per group stays small beside the ids.
constexpr size_t kMinGroup = 8;
// Ids per block: a block is looked at as a whole before its ids are.
constexpr size_t kBlock = 16;
// The most cuts of the query checked one by one by character counts; past
// that (long queries) the whole id's counts are used instead.
constexpr size_t kMaxCutsChecked = 48;
static_assert(kMaxCutsChecked < 64, "a block's cuts are a 64-bit set");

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
// most kBlock of one rest length (their names may differ in length: the
// group without a prefix holds whole ids, and non-ASCII names differ in
// bytes). Ranks, slots and character counts are 32-bit: a catalogue holds
// far fewer ids, and far shorter ones. Built once, then only read.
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
    uint32_t rest_chars;     // every rest of the block has this many characters
    uint32_t shortest_name;  // in bytes
    uint32_t longest_name;
    ClassCounts fewest;  // per class, over the block's rests
    ClassCounts most;
  };

  // By rank.
  std::string text;                // the ids as stored, one after another
  std::string lowered;             // the same with ASCII letters lowered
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
  std::span<const uint32_t> prefix(const Group& g) const {
    return std::span<const uint32_t>(prefixes).subspan(g.prefix_begin, g.prefix_length());
  }

  // Calls f(characters, count) with the lowered characters of id r: its
  // bytes (unsigned char) when it is ASCII, else its scalars (uint32_t).
  template <class F>
  decltype(auto) with_chars(size_t r, F&& f) const {
    if (ascii(r))
      return f(reinterpret_cast<const unsigned char*>(lowered.data()) + start[r], start[r + 1] - start[r]);
    return f(wide.data() + wide_start[r], wide_start[r + 1] - wide_start[r]);
  }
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
  x.lowered = ascii_lower(x.text);

  // Calls `f` with each lowered character of id r from its `skip`-th on.
  auto for_each_char = [&](uint32_t r, size_t skip, auto&& f) {
    x.with_chars(r, [&](const auto* chars, size_t count) {
      for (size_t k = skip; k < count; ++k) f(static_cast<uint32_t>(chars[k]));
    });
  };
  auto chars_of = [&](uint32_t r) {
    return x.with_chars(r, [](const auto*, size_t count) { return count; });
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
      const auto rest_chars = static_cast<uint32_t>(chars_of(r) - skip);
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
        b.longest_name = name_bytes;
        b.fewest = counts;
        b.most = counts;
        x.blocks.push_back(b);
      }
      SuggestIndex::Block& b = x.blocks.back();
      b.end = slot + 1;
      b.shortest_name = std::min(b.shortest_name, name_bytes);
      b.longest_name = std::max(b.longest_name, name_bytes);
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
    // The namespace ends in ":", which no invalid stretch of UTF-8 takes in,
    // so its characters are the id's first ones.
    std::vector<uint32_t> prefix;
    for_each_char(ns.first, 0, [&](uint32_t ch) { prefix.push_back(ch); });
    prefix.resize(prefix.size() - char_count(x.name(ns.first)));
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

  // The highest score that can still be kept (a tie is kept when its rank
  // is lower); kNone until the list is full.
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

// The query as the search reads it: trimmed, lowered and with its namespace.
// Views `text`, which must outlive it.
struct Query {
  explicit Query(std::string_view text)
      : name(name_part(text)), chars(scalars(text)), tail_counts(chars.size() + 1) {
    for (uint32_t ch : chars) count_char(counts, ch);
    for (char ch : name) {
      if (static_cast<unsigned char>(ch) < 128) count_char(name_counts, static_cast<unsigned char>(ch));
    }
    for (size_t i = chars.size(); i-- > 0;) {
      tail_counts[i] = tail_counts[i + 1];
      count_char(tail_counts[i], chars[i]);
    }
  }

  size_t size() const { return chars.size(); }

  std::string_view name;                 // the text after its first ":"; when empty, no id has a name bonus
  std::vector<uint32_t> chars;           // its characters
  ClassCounts counts{};                  // of chars
  ClassCounts name_counts{};             // of the name's ASCII characters
  std::vector<ClassCounts> tail_counts;  // [i]: of chars from the i-th on (the tail after cut i)
};

// The two ways of working out edit distances to the query. Both give, for a
// group's prefix, the head cells: head[i] is the distance between the
// query's first i characters and the prefix (m + 1 cells, for a query of m
// characters), and a Start that `distance` takes for the ids of that group.

// A query of 1 to 64 characters is the bit pattern and an id the text, so
// the column after a group's prefix is worked out once and each id's rest is
// read from there.
class ShortQueryDistance {
 public:
  using Start = Column;  // the column after the group's prefix

  static bool fits(size_t query_chars) { return query_chars >= 1 && query_chars <= kMaxBitPattern; }

  explicit ShortQueryDistance(const std::vector<uint32_t>& query) : m_(query.size()), pattern_(query) {}

  Column start(std::span<const uint32_t> prefix, uint32_t* head) const {
    Column column = Column::start(m_);
    column.advance(m_, prefix.size(), [&](size_t j) { return pattern_.mask(prefix[j]); });
    column.cells(m_, prefix.size(), head);
    return column;
  }

  // The distance to an id of n lowered characters whose first `skip` are the
  // prefix that `start` was made from.
  template <class Char>
  size_t distance(const Column& start, const Char* id, size_t skip, size_t n) const {
    Column column = start;
    column.advance(m_, n - skip, [&](size_t j) { return pattern_.mask(id[skip + j]); });
    return column.score;
  }

 private:
  size_t m_;
  BitPattern pattern_;
};

// An empty query or one of more than 64 characters. The head cells come from
// the two-row recurrence; an id of 1 to 64 characters is then the bit pattern
// and the query the text (the query's characters are numbered once, and an
// id marks its positions under those numbers), a longer id takes the
// two-row recurrence as well.
class LongQueryDistance {
 public:
  struct Start {};  // every id is read whole

  explicit LongQueryDistance(const std::vector<uint32_t>& query) : query_(query) {
    ascii_code_.fill(-1);
    code_.reserve(query.size());
    for (uint32_t ch : query) {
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

  Start start(std::span<const uint32_t> prefix, uint32_t* head) const {
    brindlex::distance(prefix.data(), prefix.size(), query_.data(), query_.size(), head);
    return {};
  }

  template <class Char>
  size_t distance(Start, const Char* id, size_t /*skip*/, size_t n) {
    const size_t m = query_.size();
    if (m == 0) return n;
    if (n == 0) return m;
    if (n <= kMaxBitPattern) {
      std::fill(id_masks_.begin(), id_masks_.end(), 0);
      for (size_t j = 0; j < n; ++j) {
        const size_t code = code_of(id[j]);
        if (code != kNone) id_masks_[code] |= uint64_t{1} << j;
      }
      Column column = Column::start(n);
      column.advance(n, m, [&](size_t j) { return id_masks_[code_[j]]; });
      return column.score;
    }
    row_.resize(n + 1);
    return brindlex::distance(query_.data(), m, id, n, row_.data());
  }

 private:
  // The number of a query character, kNone for a character the query lacks.
  size_t code_of(uint32_t ch) const {
    if (ch < 128) return ascii_code_[ch] < 0 ? kNone : static_cast<size_t>(ascii_code_[ch]);
    auto it = std::find(distinct_.begin(), distinct_.end(), ch);
    return it == distinct_.end() ? kNone : static_cast<size_t>(it - distinct_.begin());
  }

  const std::vector<uint32_t>& query_;
  std::vector<uint32_t> distinct_;       // the query's characters, each once
  std::array<int16_t, 128> ascii_code_;  // an ASCII character's place in distinct_, or -1
  std::vector<uint32_t> code_;           // the query's characters as places in distinct_
  // Scratch space of `distance`, kept to save allocations; each call
  // overwrites what it reads.
  std::vector<uint64_t> id_masks_;  // per distinct character, where the id has it
  std::vector<uint32_t> row_;
};

// What cutting the query q costs for one group, for the ids' rests to match
// by length alone. The edit distance between q and an id made of a prefix and
// a rest is the least, over the ways of cutting q in two, of the distance
// between q's head and the prefix plus that between q's tail and the rest;
// the second is at least the difference of their lengths.
class CutCosts {
 public:
  // `head`: the group's head cells; `scratch`: m + 1 cells, which this uses.
  CutCosts(std::span<const uint32_t> head, std::span<uint32_t> scratch) : head_(head), nearest_(scratch) {
    // nearest_[k]: the least over the cuts i of head[i] + |i - k|, spread
    // both ways from the head cells.
    const size_t m = head.size() - 1;
    std::copy(head.begin(), head.end(), nearest_.begin());
    for (size_t i = 1; i <= m; ++i) nearest_[i] = std::min(nearest_[i], nearest_[i - 1] + 1);
    for (size_t i = m; i-- > 0;) nearest_[i] = std::min(nearest_[i], nearest_[i + 1] + 1);
  }

  // The cost of the head of the cut before q's i-th character.
  size_t head(size_t i) const { return head_[i]; }

  // The least cost of a cut of q whose tail (m - i characters after cut i)
  // is to become a rest of `rest` characters, by lengths alone.
  size_t for_rest_length(size_t rest) const {
    const size_t m = head_.size() - 1;
    if (rest > m) return nearest_[0] + (rest - m);
    return nearest_[m - rest];
  }

 private:
  std::span<const uint32_t> head_;
  std::span<uint32_t> nearest_;
};

// The cuts of q worth trying for the rests of one block: those whose cost by
// lengths was at most the worst kept score when the block was reached, as a
// set of bits over the cuts [first, first + 64); or, when there were too many
// to list, every cut.
struct BlockCuts {
  bool every = true;
  size_t first = 0;
  uint64_t listed = 0;
};

// One query against an index, with the distances of `Distance`. The score of
// an id is its edit distance to the query, lowered to the name bonus (the
// length difference of the name parts) when the id's name contains the
// query's.
//
// The head cells of a group's prefix, with what is known of a rest (its
// length and character counts), bound the edit distance from below, for a
// group, a block and an id in turn; whatever a bound puts above the worst
// score kept is skipped, and only the ids left are scored exactly. Groups are
// searched in the order of their bounds, until a bound passes that score.
//
// Name bonuses are found apart: ids whose name is the query's (bonus 0)
// first, by looking the name up, and never again; the others while a block is
// searched, or, for the groups never searched, at the end, block by block.
template <class Distance>
class Search {
 public:
  Search(const SuggestIndex& index, const Query& query, size_t limit)
      : index_(index), query_(query), distance_(query.chars), best_(limit) {}

  std::vector<IdSuggestion> run() && {
    const size_t groups = index_.groups.size();
    const size_t cells = query_.size() + 1;
    // Every cell is written before it is read.
    const std::unique_ptr<uint32_t[]> heads = std::make_unique_for_overwrite<uint32_t[]>(groups * cells);
    std::vector<GroupStart> starts;
    starts.reserve(groups);
    for (uint32_t g = 0; g < groups; ++g) starts.push_back(start_group(g, {heads.get() + g * cells, cells}));
    const std::vector<uint32_t> order = by_bound(starts);

    if (!query_.name.empty()) offer_same_names();
    std::vector<uint32_t> scratch(cells);
    size_t searched = 0;
    for (; searched < groups && starts[order[searched]].bound <= best_.threshold(); ++searched) {
      const uint32_t g = order[searched];
      search_group(g, starts[g], CutCosts({heads.get() + g * cells, cells}, scratch));
    }
    // The groups left have edit distances above the worst score kept, so
    // only a name bonus can bring their ids in. A bonus of 0 is a name the
    // same as the query's, which has been offered.
    if (!query_.name.empty() && best_.threshold() > 0) {
      for (size_t k = searched; k < groups; ++k) {
        const SuggestIndex::Group& group = index_.groups[order[k]];
        for (size_t b = group.first_block; b < group.end_block; ++b) offer_bonuses(index_.blocks[b]);
      }
    }

    std::vector<IdSuggestion> out;
    for (const auto& [score, rank] : std::move(best_).sorted())
      out.push_back(IdSuggestion{std::string(index_.id(rank)), score});
    return out;
  }

 private:
  using Group = SuggestIndex::Group;
  using Block = SuggestIndex::Block;

  // What a group's prefix costs.
  struct GroupStart {
    typename Distance::Start start;
    size_t least;  // the least head cell: no cut of q costs less on the prefix's side
    size_t bound;  // at most the edit distance of every id of the group
  };

  // Works out the group's head cells into `head` and bounds its ids' edit
  // distances. A cut costs at least its head cell plus how far its tail's
  // length (m - i after cut i) is from the nearest rest's: 0 for the cuts
  // [from, to], one more for each step away from them. As neighbouring head
  // cells differ by at most one, the least such cost is the least head cell
  // of [from, to], or when every rest is longer than q, that of cut 0 plus
  // the difference. A cut also costs at least the least head cell plus what
  // every rest has beyond q's characters.
  GroupStart start_group(uint32_t g, std::span<uint32_t> head) const {
    const Group& group = index_.groups[g];
    const size_t m = query_.size();
    GroupStart s{distance_.start(index_.prefix(group), head.data()), least_of(head), 0};
    if (group.shortest > m) {
      s.bound = head[0] + (group.shortest - m);
    } else {
      const size_t from = group.longest < m ? m - group.longest : 0;
      s.bound = least_of(head.subspan(from, m - group.shortest - from + 1));
    }
    s.bound = std::max(s.bound, s.least + missing(query_.counts, group.fewest));
    return s;
  }

  static uint32_t least_of(std::span<const uint32_t> cells) {
    uint32_t least = std::numeric_limits<uint32_t>::max();
    for (uint32_t cell : cells) least = std::min(least, cell);
    return least;
  }

  // The groups in the order of their bounds (a counting sort: the bounds are
  // small).
  static std::vector<uint32_t> by_bound(const std::vector<GroupStart>& starts) {
    size_t highest = 0;
    for (const GroupStart& s : starts) highest = std::max(highest, s.bound);
    std::vector<uint32_t> first(highest + 2, 0);
    for (const GroupStart& s : starts) ++first[s.bound + 1];
    for (size_t v = 1; v < first.size(); ++v) first[v] += first[v - 1];
    std::vector<uint32_t> order(starts.size());
    for (uint32_t g = 0; g < starts.size(); ++g) order[first[starts[g].bound]++] = g;
    return order;
  }

  void search_group(uint32_t g, const GroupStart& start, const CutCosts& costs) {
    const Group& group = index_.groups[g];
    for (size_t b = group.first_block; b < group.end_block; ++b) {
      const Block& block = index_.blocks[b];
      const size_t threshold = best_.threshold();
      const size_t length_bound = costs.for_rest_length(block.rest_chars);
      std::optional<BlockCuts> cuts;  // set when the block's edit distances may be kept
      if (length_bound <= threshold && start.least + missing(query_.counts, block.fewest) <= threshold)
        cuts = block_cuts(costs, start.least, block, threshold);
      if (!cuts) {
        offer_bonuses(block);
        continue;
      }
      const bool names = names_may_score(block, threshold);
      for (size_t slot = block.first; slot < block.end; ++slot) {
        const size_t bonus = names ? bonus_of(slot) : kNone;
        if (bonus == 0) continue;  // the query's own name, offered first
        score(g, start, costs, *cuts, slot, length_bound, bonus);
      }
    }
  }

  // The cuts of q that may cost at most `threshold` for the block's rests by
  // length, or none when no cut may by character counts as well (per class,
  // the block's rests have at least `fewest` and at most `most`). A cut
  // costs at least its head cell, plus at least the differences of the
  // tail's length and counts from the rest's.
  std::optional<BlockCuts> block_cuts(const CutCosts& costs, size_t least, const Block& block,
                                      size_t threshold) const {
    if (threshold == kNone) return BlockCuts{};
    if (least > threshold) return std::nullopt;
    const size_t m = query_.size();
    const size_t rest = block.rest_chars;
    // Only cuts whose tail length is within the slack of the rest's can be.
    const size_t slack = threshold - least;
    if (rest > m + slack) return std::nullopt;
    const size_t lowest = rest + slack < m ? m - rest - slack : 0;
    const size_t highest = std::min(m, m + slack - rest);
    if (highest - lowest > kMaxCutsChecked) return BlockCuts{};
    BlockCuts cuts{false, lowest, 0};
    bool some = false;
    for (size_t i = lowest; i <= highest; ++i) {
      if (costs.head(i) + gap(m - i, rest, rest) > threshold) continue;
      cuts.listed |= uint64_t{1} << (i - lowest);
      if (!some) {
        const ClassCounts& tail = query_.tail_counts[i];
        some = costs.head(i) + std::max(missing(block.most, tail), missing(tail, block.fewest)) <= threshold;
      }
    }
    if (!some) return std::nullopt;
    return cuts;
  }

  // Whether some cut of `cuts` may cost at most `cap` for one rest. The
  // lengths need no check of their own: the counts' bound is at least their
  // difference (less only where counts stop at 255, which merely weakens it).
  bool some_cut_within(const CutCosts& costs, const BlockCuts& cuts, const ClassCounts& rest,
                       size_t cap) const {
    if (cuts.every) return true;
    for (uint64_t listed = cuts.listed; listed != 0; listed &= listed - 1) {
      const size_t i = cuts.first + static_cast<size_t>(std::countr_zero(listed));
      if (costs.head(i) + bag_distance(rest, query_.tail_counts[i]) <= cap) return true;
    }
    return false;
  }

  // Offers one id of a block whose edit distances may be kept. Its distance
  // decides its score only when at most `cap`: within the worst score kept
  // and below its bonus. It is worked out exactly where no bound rules that
  // out.
  void score(uint32_t g, const GroupStart& start, const CutCosts& costs, const BlockCuts& cuts, size_t slot,
             size_t length_bound, size_t bonus) {
    const uint32_t rank = index_.rank[slot];
    const size_t cap = bonus == kNone ? best_.threshold() : bonus - 1;  // a bonus here is at least 1
    bool may_decide = length_bound <= cap;
    if (may_decide) {
      const ClassCounts& rest = index_.rest_counts[slot];
      may_decide = start.least + missing(query_.counts, rest) <= cap &&
                   (cuts.every ? bag_distance(query_.counts, index_.groups[g].prefix_counts, rest) <= cap
                               : some_cut_within(costs, cuts, rest, cap));
    }
    if (may_decide) {
      const size_t skip = index_.groups[g].prefix_length();
      const size_t d = index_.with_chars(
          rank, [&](const auto* chars, size_t n) { return distance_.distance(start.start, chars, skip, n); });
      best_.offer(std::min(d, bonus), rank);
    } else if (bonus != kNone) {
      best_.offer(bonus, rank);
    }
  }

  // Offers the ids whose name part is the query's: their score is 0.
  void offer_same_names() {
    const size_t hash = std::hash<std::string_view>()(query_.name);
    for (auto it = std::lower_bound(index_.by_name.begin(), index_.by_name.end(),
                                    std::make_pair(hash, uint32_t{0}));
         it != index_.by_name.end() && it->first == hash; ++it) {
      const uint32_t rank = index_.rank[it->second];
      if (index_.name(rank) == query_.name) best_.offer(0, rank);
    }
  }

  // Offers the name bonuses of a block whose edit distances are all above
  // the worst score kept: a bonus within it is the score.
  void offer_bonuses(const Block& block) {
    if (!names_may_score(block, best_.threshold())) return;
    for (size_t slot = block.first; slot < block.end; ++slot) {
      const size_t bonus = bonus_of(slot);
      if (bonus != 0 && bonus != kNone) best_.offer(bonus, index_.rank[slot]);  // 0: offered first
    }
  }

  // Whether some id of the block may have a name bonus of at most
  // `threshold`. A name shorter than the query's cannot hold it. The least
  // bonus a name of at least `shortest_name` bytes can have is 0 when it may
  // be as short as the query's name (it may be that name itself), else the
  // difference. So a block that holds the query's own name always passes,
  // and bonus_of finds that name (bonus 0) for the callers to skip: it is
  // offered once, first.
  bool names_may_score(const Block& block, size_t threshold) const {
    if (query_.name.empty() || block.longest_name < query_.name.size()) return false;
    const size_t least_bonus =
        block.shortest_name > query_.name.size() ? block.shortest_name - query_.name.size() : 0;
    return least_bonus <= threshold && may_contain(block.most, query_.name_counts);
  }

  // The id's name bonus when its name contains the query's and the bonus can
  // still be kept, else kNone. Only for a non-empty query name.
  size_t bonus_of(size_t slot) const {
    const size_t bytes = index_.name_bytes[slot];
    if (bytes < query_.name.size()) return kNone;
    const size_t bonus = bytes - query_.name.size();
    if (bonus > best_.threshold() || !may_contain(index_.rest_counts[slot], query_.name_counts)) return kNone;
    return index_.name(index_.rank[slot]).find(query_.name) == std::string_view::npos ? kNone : bonus;
  }

  const SuggestIndex& index_;
  const Query& query_;
  Distance distance_;
  Best best_;
};

}  // namespace

size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<uint32_t> row;
  if (is_ascii(a) && is_ascii(b)) {
    row.resize(b.size() + 1);
    auto ua = reinterpret_cast<const unsigned char*>(a.data());
    auto ub = reinterpret_cast<const unsigned char*>(b.data());
    return distance(ua, a.size(), ub, b.size(), row.data());
  }
  const std::vector<uint32_t> sa = scalars(a);
  const std::vector<uint32_t> sb = scalars(b);
  row.resize(sb.size() + 1);
  return distance(sa.data(), sa.size(), sb.data(), sb.size(), row.data());
}

std::vector<IdSuggestion> suggest_ids(const Registry& registry, std::string_view query, size_t limit) {
  if (limit == 0 || registry.blocks.empty()) return {};

  std::string q = ascii_lower(trim_ws(first_chars(query, 256)));
  if (!q.empty() && q.find(':') == std::string::npos) q.insert(0, "minecraft:");

  const std::shared_ptr<const SuggestIndex> index = registry.blocks.suggest_index(&build_index);
  const size_t keep = std::min(limit, index->size());
  if (auto known = index->recent.find(q, keep)) return std::move(*known);
  const Query parsed(q);
  std::vector<IdSuggestion> out = ShortQueryDistance::fits(parsed.size())
                                      ? Search<ShortQueryDistance>(*index, parsed, keep).run()
                                      : Search<LongQueryDistance>(*index, parsed, keep).run();
  index->recent.remember(q, keep, out);
  return out;
}

}  // namespace brindlex
