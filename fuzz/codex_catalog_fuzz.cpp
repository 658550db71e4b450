// Codex's model catalog: patched text must parse again and patch to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codex/model_catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  auto once = codex::PatchCatalog(s);
  if (!once) {
    return 0;
  }
  auto twice = codex::PatchCatalog(*once);
  if (!twice || *twice != *once) {
    std::abort();
  }
  return 0;
}
