#include "split.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "formats/create.h"

namespace brindlex {

namespace {

constexpr uint64_t kMinPartLimit = 64;

SplitPart part_record(const Volume& volume, const Aabb& box, const std::string& group, int32_t index,
                      int32_t count) {
  SplitPart part;
  part.version = 1;
  part.group = group;
  part.part_index = index;
  part.part_count = count;
  part.part_offset = {box.min.x, box.min.y, box.min.z};
  part.total_size = {volume.size.x, volume.size.y, volume.size.z};
  return part;
}

}  // namespace

std::string split_group_text(__int128 nanos) {
  if (nanos < 0) return "1";
  unsigned __int128 u = static_cast<unsigned __int128>(nanos);
  std::string hex;
  do {
    hex.insert(hex.begin(), "0123456789abcdef"[static_cast<unsigned>(u & 15)]);
    u >>= 4;
  } while (u != 0);
  return hex;
}

// Every file is written with the part limit as its output limit: a file that
// passes it is known not to fit as soon as its compressed bytes do, and the
// rest of it is never compressed. The result is that of writing each file
// whole and comparing its size.

Result<void> split_region(const Volume& volume, const Aabb& box, uint64_t limit, const std::string& group,
                          std::vector<Aabb>& boxes) {
  BX_ASSIGN_OR_RETURN(create::BoxFile trial,
                      create::write_box(volume, box, part_record(volume, box, group, 1, 1), limit));
  if (trial.empty) return {};  // nothing in this box
  if (!trial.over_limit) {
    boxes.push_back(box);
    return {};
  }
  // Halve on the longest axis; ties go to x, then y.
  int64_t ex = int64_t(box.max.x) - box.min.x + 1;
  int64_t ey = int64_t(box.max.y) - box.min.y + 1;
  int64_t ez = int64_t(box.max.z) - box.min.z + 1;
  int axis = 0;
  int64_t extent = ex;
  if (ey > extent || ez > extent) {
    axis = ez > ey ? 2 : 1;
    extent = axis == 2 ? ez : ey;
  }
  if (extent < 2) return CoreError::part_limit({box.min.x, box.min.y, box.min.z}, limit);
  int32_t half = static_cast<int32_t>(extent / 2);
  Aabb lower = box;
  Aabb upper = box;
  auto coord = [](Pos& p, int a) -> int32_t& { return a == 0 ? p.x : a == 1 ? p.y : p.z; };
  Pos min = box.min;
  coord(lower.max, axis) = coord(min, axis) + half - 1;
  coord(upper.min, axis) = coord(min, axis) + half;
  BX_TRY(split_region(volume, lower, limit, group, boxes));
  return split_region(volume, upper, limit, group, boxes);
}

Result<std::vector<SplitFile>> split_create(const Volume& volume, std::string_view stem, uint64_t limit) {
  if (limit < kMinPartLimit) return CoreError::msg("part limit is too small");
  const Aabb all{Pos{0, 0, 0}, Pos{volume.size.x - 1, volume.size.y - 1, volume.size.z - 1}};
  // The whole build's file: write_box of the whole box writes what write()
  // writes, and stops early when it does not fit.
  BX_ASSIGN_OR_RETURN(create::BoxFile whole, create::write_box(volume, all, std::nullopt, limit));
  auto single = [&]() -> Result<std::vector<SplitFile>> {
    if (whole.empty || whole.over_limit) {
      BX_ASSIGN_OR_RETURN(whole.bytes, create::write(volume, std::nullopt));
    }
    std::vector<SplitFile> files;
    files.push_back(SplitFile{fmt::format("{}.nbt", stem), std::move(whole.bytes), {0, 0, 0}});
    return files;
  };
  if (whole.empty || !whole.over_limit) return single();

  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  std::string group = split_group_text(nanos);

  std::vector<Aabb> boxes;
  BX_TRY(split_region(volume, all, limit, group, boxes));
  if (boxes.empty()) return single();

  size_t n = boxes.size();
  int digits = n >= 100 ? 3 : 2;
  std::vector<SplitFile> files;
  files.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const Aabb& box = boxes[i];
    SplitPart record = part_record(volume, box, group, static_cast<int32_t>(i + 1), static_cast<int32_t>(n));
    BX_ASSIGN_OR_RETURN(create::BoxFile part, create::write_box(volume, box, record, limit));
    if (part.over_limit) return CoreError::part_limit({box.min.x, box.min.y, box.min.z}, limit);
    files.push_back(SplitFile{fmt::format("{}_part{:0{}}.nbt", stem, i + 1, digits),
                              std::move(part.bytes),
                              {box.min.x, box.min.y, box.min.z}});
  }
  return files;
}

}  // namespace brindlex
