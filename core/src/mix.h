// Weighted block mixes: weights, the seeded noise field and the per-cell pick.
//
// Which entry a cell receives depends only on the entries (states and weights,
// in order), the mode, the scale, the seed and the cell's absolute position in
// the build. Every constant and every floating-point expression here is part of
// that contract: the same seed must give the same build on every machine, so
// expressions are evaluated exactly as written, in 64-bit IEEE arithmetic, with
// no contraction (-ffp-contract=off) and never with fast-math.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "block.h"
#include "error.h"

namespace brindlex {

// The two patterns of a mix. Usable like an enum: MixMode m = MixMode::Clumpy.
struct MixMode {
  enum Value : uint8_t {
    Sprinkled,  // "sprinkled": every cell picks on its own
    Clumpy,     // "clumpy": cells of one jittered grid cell share a pick
  };

  constexpr MixMode(Value v) : value(v) {}  // NOLINT: implicit on purpose
  constexpr operator Value() const { return value; }

  // Trims Unicode white space and lowers ASCII letters, then accepts exactly
  // "sprinkled" or "clumpy".
  static Result<MixMode> parse(std::string_view text);
  // "sprinkled" or "clumpy".
  std::string_view name() const;

  Value value;
};

// One ingredient of a mix, as the caller requested it (not yet validated).
struct MixEntry {
  BlockState state;
  double weight = 0.0;
};

// The weights divided by their sum. Fails on fewer than two weights, a
// non-finite or negative weight (negative zero passes), a sum that is not
// finite and above 0, or fewer than two weights above 0.
Result<std::vector<double>> normalize_weights(std::span<const double> weights);

// Running sums starting from 0.0, with the last one set to exactly 1.0.
std::vector<double> cumulative(std::span<const double> weights);

// The seeded noise and hash source of one mix call. Cheap to copy (520 bytes).
struct MixField {
  std::array<uint8_t, 512> perm{};  // a permutation of 0..255, repeated twice
  uint64_t seed = 0;                // used directly by the cell hash

  // Shuffles 0..255 with the SplitMix64 sequence of the seed.
  explicit MixField(uint64_t seed);
  static MixField make(uint64_t seed) { return MixField(seed); }

  // 3D simplex noise at (x, y, z); 0 at lattice points of the skewed grid.
  // Defined for every input: non-finite inputs give a non-finite or zero
  // result, never undefined behaviour.
  double sample(double x, double y, double z) const;

  // The index of the entry picked for the cell at `pos`. `cumulative` is the
  // output of cumulative(); an empty list gives 0. `scale` is used only by the
  // clumpy mode and must be finite and above 0 there for a meaningful pattern
  // (other values still give a defined index).
  size_t index(MixMode mode, std::span<const double> cumulative, Pos pos, double scale) const;
};

// Picks whole rows of cells for one mix call, with the same result as
// MixField::index for every cell, bit for bit: the same expressions, evaluated
// four or eight cells at a time with vector instructions where the processor
// has them (each lane does exactly the scalar IEEE operations, so results
// never depend on the machine). Holds copies of everything it needs.
class MixRowPicker {
 public:
  // Instruction sets for the noise, narrowest first.
  enum class Vector : uint8_t { None, Avx2, Avx512 };

  // Uses the widest instruction set the processor has, up to `allow` (tests
  // compare every level with the scalar code).
  MixRowPicker(const MixField& field, MixMode mode, std::span<const double> cumulative, double scale,
               Vector allow = Vector::Avx512);

  // out[n] = field.index(mode, cumulative, {start.x + n, start.y, start.z}, scale)
  // for every n; start.x + out.size() - 1 must not pass the 32-bit range.
  void pick_row(Pos start, std::span<uint32_t> out) const;

  // out[n] = field.sample(x[n], y[n], z[n]); all four spans have one length.
  void sample_many(std::span<const double> x, std::span<const double> y, std::span<const double> z,
                   std::span<double> out) const;

  Vector vector() const { return vector_; }

 private:
  size_t pick(double u) const;

  MixField field_;
  MixMode mode_;
  std::vector<double> cum_;
  double scale_;
  Vector vector_ = Vector::None;
  // Picking: 0 generic scan, 1 branch-free count, 2 binary search. The last
  // two need the running sums before the last one to be ordered (as those of
  // cumulative() over valid weights are).
  int pick_kind_ = 0;
  // The field's perm mod 12, for the vector path's gradient lookups.
  std::array<uint8_t, 512> grad12_{};
  // perm and perm mod 12 as 32-bit entries, for gathers.
  std::array<int32_t, 512> perm32_{};
  std::array<int32_t, 512> grad32_{};
};

class Document;
struct Registry;

// Fills the box with a weighted mix of the entries' states as one undoable
// edit of the document (the mix operation of the Document). Checks, in order:
// at least two entries, no blank id, the weights (normalize_weights), a finite
// scale above 0 (in both modes), each state and the filter against the
// registry, the box (Document::bounded_region), then the block limit for the
// blocks it would add. Any failure leaves build, history and revision as they
// were; only the palette may keep the interned entry states. With a filter
// (not blank after trimming) only cells holding a block of that id are
// rewritten. Cells that already hold the picked state without block-entity
// data are left alone; others are written without block-entity data, and an
// air pick empties the cell. Commits one history entry (none when nothing
// changed).
Result<void> mix(Document& doc, const Registry& registry, const Aabb& box, std::span<const MixEntry> entries,
                 MixMode mode, double scale, uint64_t seed, std::optional<std::string_view> filter);

// A mix seed as it arrives in a JSON request: an integer, or a float with a
// whole value, from 0 to 2^64 - 1. Anything else (negative, fractional, too
// large, not a number) is refused with a message instead of being converted.
Result<uint64_t> mix_seed_from_json(const nlohmann::json& value);

}  // namespace brindlex
