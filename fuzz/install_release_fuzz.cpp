// The vendors' release documents: the Claude Code manifest, the Codex checksum file and
// release metadata.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/release.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox::install;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  const std::string_view asset = "codex-package-x86_64-unknown-linux-musl.tar.gz";
  if (auto m = parseClaudeManifest(s)) {
    for (const auto& [key, entry] : m->platforms) {
      auto e = usableEntry(*m, m->version, key);
      // A usable entry is a plain file name with a full-length checksum.
      if (e && (e->checksum.size() != 64 || e->binary.empty() ||
                e->binary.find('/') != std::string::npos || e->binary == "..")) {
        std::abort();
      }
    }
  }
  for (const auto& d : sumsDigests(s, asset)) {
    if (d.size() != 64) {
      std::abort();
    }
  }
  if (auto d = metadataDigests(s, asset)) {
    for (const auto& x : *d) {
      if (x.size() != 64) {
        std::abort();
      }
    }
  }
  return 0;
}
