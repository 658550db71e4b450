// Claude Code's stream output, split into lines as the adapter reads it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "claude/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brellox;
  std::string_view s(reinterpret_cast<const char*>(data), size);
  size_t events = 0;
  claude::Parser p([&](const events::Event&) { events++; }, [](const agent::RateLimit&) {});
  while (!s.empty()) {
    size_t nl = s.find('\n');
    p.Line(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view{} : s.substr(nl + 1);
  }
  p.flush();
  (void)p.Failure();
  return 0;
}
