/*
 * Runs a format's serialiser into an in-memory document. It then either gzips the bytes after the
 * size and string checks pass, or only reports the document's length and build estimate.
 */
#include "formats/nbt_out.h"

#include "nbtfile.h"

namespace brindlex::formats_internal {

Result<std::vector<uint8_t>> write_whole_document(Serialise serialise, const Volume& volume,
                                                  std::string_view format) {
  NbtDocument doc;
  BX_TRY(serialise(volume, doc));
  // The reader-limit check comes first, so a document that is both too big and holds a cut string
  // is refused for its size.
  if (auto why = reader_total_problem(format, doc.measure())) return *why;
  if (!doc.out.too_long().empty()) return CoreError::nbt(doc.out.too_long());
  return gzip_encode(doc.sink.bytes());
}

Result<NbtMeasure> measure_whole_document(Serialise serialise, const Volume& volume) {
  NbtDocument doc;
  BX_TRY(serialise(volume, doc));
  return doc.measure();
}

}  // namespace brindlex::formats_internal
