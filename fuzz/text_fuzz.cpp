// Parsers of outside text: times, Base64, pairing secrets, JSON, quoting.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "base/time.h"
#include "pairing/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto t = Time::ParseRFC3339(s); t) {
    auto again = Time::ParseRFC3339(t->RFC3339Nano());
    if (!again || !again->Equal(*t)) {
      std::abort();
    }
  }
  for (auto a : {B64::Std, B64::StdRaw, B64::URL, B64::URLRaw}) {
    if (auto d = Base64Decode(s, a); d && Base64Encode(*d, a) != s) {
      std::abort();
    }
  }
  (void)pairing::decode32(s);
  (void)pairing::Verify(s, s, s);
  (void)pairing::CleanUser(s);
  (void)Quote(s);
  (void)TrimSpace(s);
  if (auto j = ParseJSON(s)) {
    (void)MarshalWire(*j);
    (void)MarshalFile(*j);
  }
  return 0;
}
