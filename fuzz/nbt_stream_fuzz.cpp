// Drives the bounded stream parser over arbitrary bytes: the pre-pass, the
// document index (which must fail exactly where the pre-pass fails, and price
// a document as the whole-document reader charges it), and the structure
// reader's operations over a root compound's entries, its blocks read in both
// forms (which must agree). The first byte picks raw or gzip reading of the
// rest (bit 0) and, for gzip, the inflater (bit 1).
#include <cstdint>
#include <span>

#include "nbtstream.h"
#include "platform/gzip.h"
#include "platform/nbt.h"

namespace {

using namespace brindlex;

// Reads the root's entries with the typed operations chosen by their names;
// with `packed`, blocks in the Create reader's packed form.
void walk(Parser& p, bool packed) {
  auto root = p.u8();
  if (!root.ok() || *root != 10) return;
  if (!p.string().ok()) return;
  for (;;) {
    auto tag = p.u8();
    if (!tag.ok() || *tag == 0) return;
    auto name = p.string();
    if (!name.ok()) return;
    bool ok;
    if (*name == "blocks") {
      std::vector<PackedBlock> blocks;
      std::vector<NbtCompound> data;
      ok = packed ? p.read_blocks(*tag, blocks, data).ok() : p.read_blocks(*tag).ok();
    } else if (*name == "palette" || *name == "entities") {
      ok = p.read_compound_list(*tag).ok();
    } else if (*name == "palettes") {
      ok = p.read_first_palette(*tag).ok();
    } else if (*name == "DataVersion") {
      ok = p.expect_i32(*tag).ok();
    } else if (*name == "size" && *tag == 11) {
      ok = p.int_array().ok();
    } else if (*name == "skip") {
      ok = p.skip(*tag).ok();
    } else {
      ok = p.value(*tag).ok();
    }
    if (!ok) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  const auto bounded = assert_bounded_uncompressed(in);
  const auto index = index_document(in, 2);
  // Past the pre-pass, only the price of building the document (a CoreError::Nbt) can refuse it.
  if (!bounded.ok() && (index.ok() || index.error() != bounded.error())) __builtin_trap();
  if (bounded.ok() && !index.ok() && index.error().kind() != CoreError::Kind::Nbt) __builtin_trap();
  if (index.ok() && index->build_bytes <= (uint64_t{64} << 20)) {
    if (!read_nbt(in, kNbtMaxSequence, index->build_bytes).ok()) __builtin_trap();
    if (index->build_bytes > 0 && read_nbt(in, kNbtMaxSequence, index->build_bytes - 1).ok())
      __builtin_trap();
  }
  (void)assert_bounded(in);
  std::vector<uint8_t> zipped;
  if (data[0] & 1) {
    auto gz = gzip_compress(in);
    if (!gz.ok()) return 0;
    zipped = std::move(*gz);
  }
  const GzipEngine engine = data[0] & 2 ? GzipEngine::Fast : GzipEngine::Zlib;
  for (bool packed : {false, true}) {
    Parser p = zipped.empty() ? Parser::over_bytes(in) : Parser::over_gzip(zipped, kGzipMaxInflated, engine);
    p.set_build_limit(uint64_t{64} << 20);
    walk(p, packed);
  }
  return 0;
}
