// A test helper: reads one pairing back in a process of its own, the way a later companion
// does. Usage: store_reader DIR PROFILE; prints the secret, or the error and exits 1.

#include <cstdio>
#include <string>

#include "pairing/seal.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: store_reader DIR PROFILE\n", stderr);
    return 2;
  }
  using namespace brellox::pairing;
  auto got = NewSealedStore(argv[1], Backend::KeyFile, {})->Get(argv[2]);
  if (!got) {
    std::fprintf(stderr, "%s\n", got.error().Text().c_str());
    return 1;
  }
  std::fputs(got->c_str(), stdout);
  return 0;
}
