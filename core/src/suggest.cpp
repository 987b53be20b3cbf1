#include "suggest.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "platform/text.h"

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

// Edit distance from one fixed pattern of 1 to 64 characters to many texts,
// 64 cells at a time (Myers' bit-vector method in Hyyro's form for the
// distance of whole strings). Gives exactly the result of `distance`.
class BitPattern {
 public:
  explicit BitPattern(const std::vector<uint32_t>& pattern) : m_(pattern.size()) {
    for (size_t i = 0; i < m_; ++i) {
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

  static bool fits(size_t pattern_length) { return pattern_length >= 1 && pattern_length <= 64; }

  template <class B>
  size_t distance_to(const B* text, size_t n) const {
    const uint64_t top = uint64_t{1} << (m_ - 1);
    uint64_t pv = ~uint64_t{0};
    uint64_t mv = 0;
    size_t score = m_;
    for (size_t j = 0; j < n; ++j) {
      const uint64_t eq = mask(static_cast<uint32_t>(text[j]));
      const uint64_t xv = eq | mv;
      const uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
      uint64_t ph = mv | ~(xh | pv);
      uint64_t mh = pv & xh;
      if (ph & top) ++score;
      if (mh & top) --score;
      ph = (ph << 1) | 1;  // the first row grows by one per text character
      mh <<= 1;
      pv = mh | ~(xv | ph);
      mv = ph & xv;
    }
    return score;
  }

 private:
  uint64_t mask(uint32_t ch) const {
    if (ch < 128) return ascii_[ch];
    for (const auto& [cp, bits] : other_)
      if (cp == ch) return bits;
    return 0;
  }

  size_t m_;
  uint64_t ascii_[128] = {};
  std::vector<std::pair<uint32_t, uint64_t>> other_;
};

std::string_view name_part(std::string_view id) {
  size_t colon = id.find(':');
  return colon == std::string_view::npos ? id : id.substr(colon + 1);
}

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
  std::vector<IdSuggestion> out;
  if (limit == 0 || registry.blocks.empty()) return out;

  std::string q(trim_ws(first_chars(query, 256)));
  for (char& ch : q) ch = lower_ascii(ch);
  if (!q.empty() && q.find(':') == std::string::npos) q.insert(0, "minecraft:");
  const std::string_view query_name = name_part(q);
  const std::vector<uint32_t> query_chars = scalars(q);

  std::optional<BitPattern> pattern;
  if (BitPattern::fits(query_chars.size())) pattern.emplace(query_chars);
  auto distance_to = [&](const auto* text, size_t n, std::vector<uint32_t>& row) {
    if (pattern) return pattern->distance_to(text, n);
    return distance(query_chars.data(), query_chars.size(), text, n, row);
  };

  std::vector<uint32_t> row;
  std::vector<uint32_t> id_chars;
  std::string lowered;
  // Scores with the ids they belong to; only the kept ones are copied out.
  std::vector<std::pair<size_t, const std::string*>> scored;
  scored.reserve(registry.blocks.size());
  for (const auto& [id, def] : registry.blocks) {
    (void)def;
    lowered.assign(id);
    for (char& ch : lowered) ch = lower_ascii(ch);
    size_t score;
    if (is_ascii(lowered)) {
      score = distance_to(reinterpret_cast<const unsigned char*>(lowered.data()), lowered.size(), row);
    } else {
      id_chars = scalars(lowered);
      score = distance_to(id_chars.data(), id_chars.size(), row);
    }
    std::string_view id_name = name_part(id);
    if (!query_name.empty() && id_name.find(query_name) != std::string_view::npos) {
      size_t d = id_name.size() - query_name.size();  // the name contains the query's, so it is not shorter
      score = std::min(score, d);
    }
    scored.emplace_back(score, &id);
  }
  // Closest first, ties in id byte order (the order the map hands them out).
  const size_t keep = std::min(limit, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [](const auto& x, const auto& y) {
                      if (x.first != y.first) return x.first < y.first;
                      return *x.second < *y.second;
                    });
  out.reserve(keep);
  for (size_t i = 0; i < keep; ++i) out.push_back(IdSuggestion{*scored[i].second, scored[i].first});
  return out;
}

}  // namespace brindlex
