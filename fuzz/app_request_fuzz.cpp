// Drives the App's request readers with arbitrary bytes: as the body of an
// edit and of a mix request (the JSON body reader, then every argument reader
// and edit op on a small build), and as a URL query. Any input must give a
// reply, never a crash, a hang or unbounded memory; every reply is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app.h"
#include "fuzz_registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const brindlex::Registry registry = brindlex::fuzz_registry();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brindlex::App app("fuzz");
  app.registry = registry;
  for (int round = 0; round < 2; ++round) {
    brindlex::HttpResponse reply = round == 0 ? app.edit(text) : app.mix_request(text);
    if (!brindlex::read_json_body(reply.body).ok()) std::abort();
  }
  if (!brindlex::read_json_body(brindlex::json_text(app.document_json())).ok()) std::abort();
  auto query = brindlex::query_map(text);
  (void)query;
  return 0;
}
