#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "base/random.h"

namespace brellox {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // The system's preferred generator; one call takes at most a ULONG's worth of bytes.
  for (size_t done = 0; done < n;) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(st)) {
      return Fail("crypto/rand: random source failed");
    }
    done += chunk;
  }
  return out;
}

}  // namespace brellox
