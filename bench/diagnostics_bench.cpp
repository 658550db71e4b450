// Redaction of a worst-case line and the cost of one logged line with its file append, next to
// its floor: the bare append of a line of the same length (the target is 3 us a line).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diagnostics/log.h"

namespace {

using brellox::diagnostics::Log;
using brellox::diagnostics::Redact;

// 600 bytes that nearly match every rule without matching any: a JSON web token prefix, key
// words without values, a short bearer value, a short "sk-" key, half addresses, a 39-character
// run and a web address without a query.
std::string nearMisses() {
  const std::string piece =
      "eyJab.cd token: ab bearer short sk-abc a@b password= x@y.z "
      "012345678901234567890123456789012345678 http://h.io/p ";
  std::string s;
  while (s.size() < 600) {
    s += piece;
  }
  s.resize(600);
  return s;
}

void BM_RedactNearMisses(benchmark::State& state) {
  const std::string line = nearMisses();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Redact(line, "/home/alice"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_RedactNearMisses);

void BM_RedactTypical(benchmark::State& state) {
  const std::string line =
      "turn claude-code finished in 12.4s: tokens in=1200 out=340, relay "
      "https://mcp.example.com/v1/mcp?session=abc closed, Authorization: Bearer "
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJl";
  for (auto _ : state) {
    benchmark::DoNotOptimize(Redact(line, "/home/alice"));
  }
}
BENCHMARK(BM_RedactTypical);

std::filesystem::path benchFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "brellox-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    std::abort();
  }
  return tmpl;
}

void printfLines(benchmark::State& state, const std::filesystem::path& file) {
  Log log(file, {.Now = nullptr, .Home = "/home/alice"});
  int64_t i = 0;
  for (auto _ : state) {
    log.Printf("request {} type {} answered in {} ms", i++, "status", 42);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PrintfWithFile(benchmark::State& state) {
  auto dir = benchFolder();
  printfLines(state, dir / "logs" / "companion.log");
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PrintfWithFile);

void BM_PrintfMemoryOnly(benchmark::State& state) {
  printfLines(state, {});
}
BENCHMARK(BM_PrintfMemoryOnly);

// One write(2) per line to a file opened for appending, emptied as often as the log rotates.
void BM_BareAppend(benchmark::State& state) {
  auto dir = benchFolder();
  const auto file = dir / "bare.log";
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::abort();
  }
  const std::string line = "2024-01-02T03:04:05Z request 123456 type status answered in 42 ms\n";
  int64_t size = 0;
  for (auto _ : state) {
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      std::abort();
    }
    size += static_cast<int64_t>(line.size());
    if (size > 524288) {
      state.PauseTiming();
      (void)::ftruncate(fd, 0);
      size = 0;
      state.ResumeTiming();
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareAppend);

}  // namespace
