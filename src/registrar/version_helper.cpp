// Stands in for the companion program in the install tests: "version" prints its version.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(HELPER_VERSION);
    return 0;
  }
  return 2;
}
