// Stands in for a newer companion in the update tests: "version" prints its version and a line
// break, anything else fails.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "version") == 0) {
    std::puts(HELPER_VERSION);
    return 0;
  }
  return 2;
}
