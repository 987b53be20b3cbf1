#include "formats/nbt_out.h"

#include "nbtfile.h"

namespace brindlex::formats_internal {

Result<std::vector<uint8_t>> finish_document(const NbtDocument& doc, std::string_view format) {
  if (auto why = reader_total_problem(format, doc.measure())) return *why;
  if (!doc.out.too_long().empty()) return CoreError::nbt(doc.out.too_long());
  return gzip_encode(doc.sink.bytes());
}

}  // namespace brindlex::formats_internal
