// A managed install's download: 200 MiB from a loopback release host to disk with a running
// SHA-256, against the two standard tools doing the same work one after the other (curl to
// /dev/null, then sha256sum of the file). The target is at most 1.3 times the tools' total.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/files.h"
#include "execx/execx.h"
#include "install/installer.h"
#include "install/release_server.h"

namespace brellox::install {
namespace {

constexpr size_t kSize = 200u << 20;

struct Fixture {
  Fixture() {
    std::string data(kSize, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(&data[i], &x, 8);
    }
    body = std::make_shared<const std::string>(std::move(data));
    dir = TempDir() / ("brellox-install-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    (void)WritePrivateFile(dir / "copy", *body);
    server.Serve("/big", body);
    url = server.URL() + "/big";
  }
  ~Fixture() { (void)RemoveAll(dir); }
  std::shared_ptr<const std::string> body;
  testing::ReleaseServer server;
  fs::path dir;
  std::string url;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_InstallerDownload200MiB(benchmark::State& state) {
  Fixture& f = fixture();
  Installer in = New(nullptr, nullptr);
  std::string want = testing::HexSha256(*f.body);
  for (auto _ : state) {
    auto sum = in.download(Token(), f.url, f.dir / "download", 0);
    if (!sum || *sum != want) {
      state.SkipWithError("download failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_InstallerDownload200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void run(benchmark::State& state, execx::Input in) {
  in.Timeout = std::chrono::seconds(120);
  auto out = execx::Run(Token(), in);
  if (!out || out->ExitCode != 0) {
    state.SkipWithError((in.Name + " failed").c_str());
  }
}

void BM_CurlThenSha256sum200MiB(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    run(state,
        {.Name = BRELLOX_CURL, .Args = {"-s", "-f", "-A", kUserAgent, "-o", "/dev/null", f.url}});
    run(state, {.Name = BRELLOX_SHA256SUM, .Args = {(f.dir / "copy").string()}});
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CurlThenSha256sum200MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brellox::install
