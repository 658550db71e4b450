// Readers of stored and outside text: the state file, versions, the log's redaction.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "diagnostics/log.h"
#include "state/state.h"
#include "version/version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  // A state read back from its own encoding must encode the same.
  std::string once = state::Encode(state::Decode(s));
  if (state::Encode(state::Decode(once)) != once) {
    std::abort();
  }
  (void)version::Parse(s);
  (void)version::Compare(s, "2.1.300");
  (void)version::Find(s);
  if (diagnostics::Redact(s, "/home/user").size() > 600 + 3) {
    std::abort();
  }
  return 0;
}
