// The system's random source directly: getrandom on Linux, arc4random_buf on the BSDs and macOS.
// OpenSSL's generator costs a noticeable part of start-up to bring up, and the challenge of the
// first answer is the only random the companion needs early; the kernel's source is as good.

#if defined(__linux__)
#include <sys/random.h>
#else
#include <stdlib.h>
#endif

#include <cerrno>

#include "base/random.h"

namespace brellox {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
#if defined(__linux__)
  size_t got = 0;
  while (got < n) {
    // Blocks only until the kernel's pool is first seeded, as early in boot as that is.
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      return Fail("crypto/rand: random source failed");
    }
    got += static_cast<size_t>(r);
  }
#else
  ::arc4random_buf(out.data(), n);
#endif
  return out;
}

}  // namespace brellox
