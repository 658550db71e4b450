// The port's framing: reading frames and splitting large messages into chunks.
#include <benchmark/benchmark.h>

#include <cstring>

#include "nm/frame.h"

namespace brellox::nm {
namespace {

void BM_ReadFrames64KiB(benchmark::State& state) {
  std::string payload(65536, 'x');
  std::string frame{0, 0, 1, 0};
  frame += payload;
  std::string stream;
  for (int i = 0; i < 256; i++) {
    stream += frame;
  }
  for (auto _ : state) {
    StringSource src(stream);
    BufferedSource buf(src, 65536);
    Reader r(buf, 67108864);
    while (auto f = r.Next()) {
      benchmark::DoNotOptimize(f->data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ReadFrames64KiB);

// A 4 MiB event of plain text and one dense in characters that need escapes.
void BM_SendChunked(benchmark::State& state) {
  std::string text(4 << 20, 'a');
  if (state.range(0) == 1) {
    for (size_t i = 0; i < text.size(); i += 3) {
      text[i] = '"';
    }
  }
  ordered_json msg{{"v", 2}, {"id", "r1"}, {"type", "event"}, {"event", {{"text", text}}}};
  // Standard output keeps nothing: a sink that only counts, so the figure is the sending alone.
  struct CountingSink : Sink {
    Result<void> Write(std::string_view data) override {
      bytes += data.size();
      return {};
    }
    size_t bytes = 0;
  } sink;
  for (auto _ : state) {
    Writer w(sink, 900000);
    benchmark::DoNotOptimize(w.Send("r1", msg));
  }
  benchmark::DoNotOptimize(sink.bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SendChunked)->Arg(0)->Arg(1);

}  // namespace
}  // namespace brellox::nm

namespace brellox::nm {
namespace {

// The limit for BM_SendChunked: copying the same 4 MiB once.
void BM_Memcpy4MiB(benchmark::State& state) {
  std::string text(4 << 20, 'a');
  std::string dst(text.size(), '\0');
  for (auto _ : state) {
    std::memcpy(dst.data(), text.data(), text.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Memcpy4MiB);

}  // namespace
}  // namespace brellox::nm
