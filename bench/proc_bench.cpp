// Line reading throughput and the cost of starting and waiting for a child.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "proc/child.h"
#include "proc/lines.h"

namespace brellox::proc {
namespace {

// Serves total bytes of 1 KiB lines from memory.
class LinesSource : public Reader {
 public:
  LinesSource(const std::string& block, size_t total) : block_(block), left_(total) {}
  using Reader::Read;
  Result<size_t> Read(std::span<char> out) override {
    char* buf = out.data();
    size_t n = out.size();
    size_t take = std::min({n, left_, block_.size() - pos_});
    std::memcpy(buf, block_.data() + pos_, take);
    pos_ = (pos_ + take) % block_.size();
    left_ -= take;
    return take;
  }

 private:
  const std::string& block_;
  size_t pos_ = 0;
  size_t left_;
};

void BM_ReadLines1KiB(benchmark::State& state) {
  std::string line(1023, 'x');
  line += '\n';
  std::string block;
  while (block.size() < (4u << 20)) {
    block += line;
  }
  const size_t total = 64u << 20;
  size_t lines = 0;
  for (auto _ : state) {
    LinesSource src(block, total);
    auto r = ReadLines(src, [&](std::string_view l) {
      lines++;
      benchmark::DoNotOptimize(l.data());
    });
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
  state.counters["lines"] =
      benchmark::Counter(static_cast<double>(lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLines1KiB)->Unit(benchmark::kMillisecond);

void BM_StartToExit(benchmark::State& state) {
  for (auto _ : state) {
    auto c = Start("/bin/true", {}, {}, "");
    if (!c) {
      state.SkipWithError(c.error().Text().c_str());
      return;
    }
    auto r = (*c)->Wait();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_StartToExit)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace brellox::proc
