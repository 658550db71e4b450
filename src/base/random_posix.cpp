#include <openssl/rand.h>

#include "base/random.h"

namespace brellox {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Fail("crypto/rand: random source failed");
  }
  return out;
}

}  // namespace brellox
