#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/stack.h"

namespace brellox {

std::string StackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> syms(::backtrace_symbols(frames, n), &std::free);
  if (!syms) {
    return {};
  }
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; i++) {
    out += syms.get()[i];
    out += '\n';
  }
  return out;
}

}  // namespace brellox
