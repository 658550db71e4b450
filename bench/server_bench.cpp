// The companion's own overhead on a turn, measured at both ends: from sending the "turn"
// request to the CLI's first output line, and from its last line to the answer. The same
// stand-in run directly (started with its input, read to its end) gives the base figures.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/random.h"
#include "build_config.h"
#include "execx/execx.h"
#include "pairing/pairing.h"
#include "testing/temp_dir.h"
#include "testing/wire_client.h"

namespace brellox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::pair<int64_t, int64_t> stamps(const fs::path& file) {
  std::ifstream in(file);
  int64_t a = 0, b = 0;
  in >> a >> b;
  return {a, b};
}

// A paired and authenticated companion whose PATH holds the stand-in claude.
struct Companion {
  testing::TempDir home;
  fs::path bin = home / "bin";
  std::unique_ptr<testing::WireClient> port;
  int n = 0;

  bool Start() {
    fs::create_directories(bin);
    fs::copy_file(BRELLOX_FAKE_CLAUDE, bin / "claude");
    testing::WriteFile(bin / "zenity", "#!/bin/sh\nexit 0\n");
    fs::permissions(bin / "zenity", fs::perms(0755));
    port = std::make_unique<testing::WireClient>(
        BRELLOX_PROGRAM, std::vector<std::string>{std::string(build::kAllowedOrigins[0])},
        testing::TestEnv(home.path().string(), bin.string()));
    std::string profile = "profile_0123456789ab";
    std::string secret = Base64Encode(*RandomBytes(32), B64::URLRaw);
    json hello = {
        {"type", "hello"}, {"protocol", 2}, {"extensionVersion", "0.2.0"}, {"profileId", profile}};
    (void)Request(hello);
    (void)Request({{"type", "pair"},
                   {"profileId", profile},
                   {"secret", secret},
                   {"brelloxUser", "ann@example.com"}});
    std::string challenge = Request(hello)["result"]["challenge"];
    json ok = Request(
        {{"type", "auth"}, {"profileId", profile}, {"mac", *pairing::MAC(secret, challenge)}});
    return ok["result"]["ok"] == true;
  }
  json Request(json msg) {
    msg["v"] = 2;
    msg["id"] = "r" + std::to_string(++n);
    port->Send(msg);
    return port->Read(60s);
  }
  // One turn to its answer; false when it did not end with a result.
  bool Turn() {
    json m =
        Request({{"type", "turn"},
                 {"cli", "claude-code"},
                 {"system", "s"},
                 {"prompt", "hi"},
                 {"mcp", {{"url", "https://mcp.brellox.com/mcp"}, {"token", "aaaa.bbbb.cccc"}}}});
    while (m["type"] == "event") {
      m = port->Read(60s);
    }
    return m["type"] == "result";
  }
};

void report(benchmark::State& state, double first, double last) {
  auto it = static_cast<double>(state.iterations());
  state.counters["to_first_line_ms"] = first / it / 1e6;
  state.counters["from_last_line_ms"] = last / it / 1e6;
}

void BM_TurnThroughCompanion(benchmark::State& state) {
  Companion c;
  if (!c.Start() || !c.Turn()) {  // the first turn also runs the lockdown checks
    state.SkipWithError("the companion did not serve a turn");
    return;
  }
  double first = 0, last = 0;
  for (auto _ : state) {
    int64_t t0 = nowNs();
    if (!c.Turn()) {
      state.SkipWithError("turn failed");
      return;
    }
    int64_t t3 = nowNs();
    auto [t1, t2] = stamps(c.bin / "stamps");
    first += static_cast<double>(t1 - t0);
    last += static_cast<double>(t3 - t2);
  }
  report(state, first, last);
}
BENCHMARK(BM_TurnThroughCompanion)->Unit(benchmark::kMillisecond);

void BM_StandInDirectly(benchmark::State& state) {
  testing::TempDir dir;
  fs::copy_file(BRELLOX_FAKE_CLAUDE, dir / "claude");
  execx::Input in;
  in.Name = (dir / "claude").string();
  in.Args = {"-p", "--output-format", "stream-json"};
  in.Stdin = R"({"type":"user","message":{"role":"user","content":"hi"}})"
             "\n";
  double first = 0, last = 0;
  for (auto _ : state) {
    int64_t t0 = nowNs();
    auto out = execx::Run(Token(), in);
    int64_t t3 = nowNs();
    if (!out) {
      state.SkipWithError(out.error().Text().c_str());
      return;
    }
    auto [t1, t2] = stamps(dir / "stamps");
    first += static_cast<double>(t1 - t0);
    last += static_cast<double>(t3 - t2);
  }
  report(state, first, last);
}
BENCHMARK(BM_StandInDirectly)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brellox
