// Drives the bounded stream parser over arbitrary bytes: the pre-pass, and the
// structure reader's operations over a root compound's entries. The first
// byte picks raw or gzip reading of the rest.
#include <cstdint>
#include <span>

#include "nbtstream.h"
#include "platform/gzip.h"

namespace {

using namespace brindlex;

// Reads the root's entries with the typed operations chosen by their names.
void walk(Parser& p) {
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
      ok = p.read_blocks(*tag).ok();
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
  (void)assert_bounded(in);
  std::vector<uint8_t> zipped;
  if (data[0] & 1) {
    auto gz = gzip_compress(in);
    if (!gz.ok()) return 0;
    zipped = std::move(*gz);
  }
  Parser p = zipped.empty() ? Parser::over_bytes(in) : Parser::over_gzip(zipped);
  p.set_build_limit(uint64_t{64} << 20);
  walk(p);
  return 0;
}
