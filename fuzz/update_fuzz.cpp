// Feeds arbitrary manifest texts to the canonical form and the manifest reader. The canonical form
// must be a fixed point: what it writes reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "update/canonical.h"
#include "update/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto canon = brellox::update::Canonical(text);
  if (canon) {
    auto again = brellox::update::Canonical(*canon);
    if (!again || *again != *canon) {
      std::abort();
    }
    auto tree = brellox::update::ParseObject(*canon);
    if (!tree) {
      std::abort();
    }
    (void)brellox::update::ManifestOf(*tree);
  }
  static const std::string key(32, '\x2a');
  (void)brellox::update::Verify(text, key);
  return 0;
}
