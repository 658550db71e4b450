// Frame reading on arbitrary bytes, and splitting of arbitrary message texts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/text.h"
#include "nm/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  nm::StringSource src(bytes);
  nm::Reader r(src, 4096);
  for (int i = 0; i < 64; i++) {
    auto f = r.Next();
    if (!f && !f.error().Is(nm::ErrFrameTooLarge())) {
      break;
    }
  }
  // Split must cut only between characters and join back to the same text.
  auto frames = nm::Split("id", bytes, 200);
  if (frames && bytes.size() > 200) {
    std::string joined;
    for (const auto& fr : *frames) {
      if (fr.size() > 200) {
        std::abort();
      }
      joined += json::parse(fr)["data"].get<std::string>();
    }
    // Invalid UTF-8 comes back replaced, so only valid texts must match exactly.
    bool valid = true;
    for (size_t i = 0; i < bytes.size() && valid;) {
      Rune ru = DecodeRune(bytes, i);
      valid = ru.valid;
      i += ru.len;
    }
    if (valid && joined != bytes) {
      std::abort();
    }
  }
  return 0;
}
