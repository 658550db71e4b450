#pragma once
// Small helpers shared by the tests that talk to helper programs.

#include <string>

#include "proc/pipe.h"

namespace brellox::proc {

// One line, read a byte at a time so nothing after it is taken from the pipe.
inline std::string readLine(Reader& r) {
  std::string line;
  char c;
  while (true) {
    auto n = r.Read(&c, 1);
    if (!n || *n == 0 || c == '\n') {
      return line;
    }
    line += c;
  }
}

}  // namespace brellox::proc
