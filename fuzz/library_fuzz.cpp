// library.json with arbitrary bytes: the strict reader, then the writer and
// the reader again must give the same library and the same text, and the
// stored-jar naming must give a safe file name for any upload name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "library.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = brindlex::LibraryFile::parse(text);
  brindlex::LibraryFile library;
  if (parsed.ok()) {
    library = std::move(parsed).value();
    // Strings are valid UTF-8 once read, so the text is exact and reads back.
    std::string written = library.text();
    auto again = brindlex::LibraryFile::parse(written);
    if (!again.ok() || !(*again == library) || again->text() != written) std::abort();
  }
  std::string name = brindlex::stored_jar_name(brindlex::utf8_lossy(text), library);
  if (name.size() < 5 || !name.ends_with(".jar") || name.starts_with(".")) std::abort();
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) std::abort();
  }
  return 0;
}
