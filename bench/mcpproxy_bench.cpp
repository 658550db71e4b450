// The MCP relay against the same loopback upstream reached directly and through Debian's nginx
// as a streaming reverse proxy (proxy_buffering off), all driven by the libcurl client in one
// run: small JSON-RPC round trips over one keep-alive connection (requests per second, and the
// latency each proxy adds to the direct round trip), and a 64 MiB event stream. The relay runs
// as in a turn, with progress and activity callbacks, so its stream parsing is measured too.
// The last entry, Summary, prints the ratios.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "http/client.h"
#include "http/nginx_for_tests.h"
#include "httpd/server.h"
#include "mcpproxy/proxy.h"

namespace brellox::mcpproxy {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kStreamBytes = 64u << 20;
constexpr size_t kEventBytes = 32 * 1024;

const std::string kRequest =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"},"_meta":{"progressToken":1}}})";
const std::string kAnswer =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"echo: hi"}],"isError":false}})";

// One event of the stream: a log notification of about 32 KiB.
std::string event() {
  std::string head =
      R"(data: {"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info","data":")";
  std::string tail = "\"}}\n\n";
  std::string e = head;
  while (e.size() + tail.size() < kEventBytes) {
    e += static_cast<char>('a' + e.size() % 26);
  }
  return e + tail;
}

void upstream(const httpd::Request& r, httpd::ResponseWriter& w) {
  static const std::string ev = event();
  if (r.Path().ends_with("/small")) {
    w.SetHeader("Content-Type", "application/json");
    (void)w.Send(200, kAnswer);
    return;
  }
  w.SetHeader("Content-Type", "text/event-stream");
  for (size_t n = 0; n < kStreamBytes; n += ev.size()) {
    size_t len = std::min(ev.size(), kStreamBytes - n);
    if (!w.Write(std::string_view(ev).substr(0, len))) {
      return;
    }
  }
}

struct Env {
  fs::path dir;
  std::unique_ptr<httpd::Server> up;
  std::unique_ptr<http::testing::Nginx> nginx;
  std::unique_ptr<Proxy> small, stream;
  std::atomic<int64_t> activity{0}, progress{0};
  std::string error;

  Env() {
    ::setenv("BRELLOX_COMPANION_DEV", "1", 1);  // the relay reaches the upstream as localhost
    char tmpl[] = "/tmp/brellox-mcpproxy-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    fs::create_directories(dir / "www");
    auto s = httpd::Server::Start({.Handle = upstream});
    if (!s) {
      error = s.error().Text();
      return;
    }
    up = std::move(*s);
    auto n = http::testing::Nginx::Start(dir / "nginx",
                                         {.Root = dir / "www", .UpstreamPort = up->Port()});
    if (!n) {
      error = n.error().Text();
      return;
    }
    nginx = std::move(*n);
    for (auto [p, path] : {std::pair{&small, "/up/small"}, std::pair{&stream, "/up/stream"}}) {
      Config cfg{.URL = fmt::format("http://localhost:{}{}", up->Port(), path),
                 .Token = "aaaa.bbbb.cccc",
                 .OnProgress = [this](const std::string&, const std::string&) { progress++; },
                 .OnActivity = [this] { activity++; }};
      auto r = Proxy::Start(std::move(cfg));
      if (!r) {
        error = r.error().Text();
        return;
      }
      *p = std::move(*r);
    }
  }
  ~Env() {
    small.reset();
    stream.reset();
    if (up) {
      up->Close(std::chrono::seconds(1));
    }
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  std::string url(std::string_view via, bool isSmall) const {
    std::string last = isSmall ? "/up/small" : "/up/stream";
    if (via == "relay") {
      return isSmall ? small->URL() : stream->URL();
    }
    if (via == "nginx") {
      return nginx->URL() + last;
    }
    return up->URL() + last;
  }
};

Env& env() {
  static Env e;
  return e;
}

// Mean real time per iteration of each case, for Summary.
std::mutex mu;
std::map<std::string, double> meanNs;

void record(const std::string& name, Clock::duration d, int64_t iterations) {
  if (iterations == 0) {
    return;
  }
  std::lock_guard lock(mu);
  meanNs[name] = std::chrono::duration<double, std::nano>(d).count() / double(iterations);
}

void BM_Request(benchmark::State& state, const char* via) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  auto c = http::NewClient();
  http::Request req{.Method = "POST",
                    .URL = env().url(via, true),
                    .Headers = {{"Content-Type", "application/json"},
                                {"Accept", "application/json, text/event-stream"}},
                    .Body = kRequest};
  Token t;
  auto start = Clock::now();
  for (auto _ : state) {
    auto r = c->Do(t, req);
    if (!r || r->Status != 200 || r->Body != kAnswer) {
      state.SkipWithError(r ? "bad answer" : r.error().Text().c_str());
      return;
    }
  }
  if (state.threads() == 1) {
    record(std::string("request/") + via, Clock::now() - start, state.iterations());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Stream64MiB(benchmark::State& state, const char* via) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  auto c = http::NewClient();
  http::Request req{.URL = env().url(via, false), .Headers = {{"Accept", "text/event-stream"}}};
  Token t;
  int64_t total = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    size_t got = 0;
    auto r = c->Stream(t, req, {.OnData = [&](std::string_view d) -> Result<void> {
                         got += d.size();
                         return {};
                       }});
    if (!r || got != kStreamBytes) {
      state.SkipWithError(r ? "short answer" : r.error().Text().c_str());
      return;
    }
    total += static_cast<int64_t>(got);
  }
  record(std::string("stream/") + via, Clock::now() - start, state.iterations());
  state.SetBytesProcessed(total);
}

// Ratios of the cases above: added latency (us) of each proxy over the direct round trip, the
// relay's added latency over nginx's, and the relay's stream time over nginx's.
void BM_Summary(benchmark::State& state) {
  for (auto _ : state) {
  }
  std::lock_guard lock(mu);
  auto get = [](const char* k) {
    auto it = meanNs.find(k);
    return it == meanNs.end() ? 0.0 : it->second;
  };
  double direct = get("request/direct"), relay = get("request/relay"), nginx = get("request/nginx");
  double sRelay = get("stream/relay"), sNginx = get("stream/nginx");
  if (direct == 0 || relay == 0 || nginx == 0 || sRelay == 0 || sNginx == 0) {
    state.SkipWithError("run the whole program: a case is missing");
    return;
  }
  state.counters["relay_added_us"] = (relay - direct) / 1e3;
  state.counters["nginx_added_us"] = (nginx - direct) / 1e3;
  state.counters["added_relay_vs_nginx"] = (relay - direct) / (nginx - direct);
  state.counters["stream_relay_vs_nginx"] = sRelay / sNginx;
}

BENCHMARK_CAPTURE(BM_Request, direct, "direct")->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, relay, "relay")->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, nginx, "nginx")->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, direct, "direct")->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(BM_Request, relay, "relay")->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(BM_Request, nginx, "nginx")->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(BM_Stream64MiB, direct, "direct")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream64MiB, relay, "relay")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Stream64MiB, nginx, "nginx")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Summary)->Iterations(1);

}  // namespace
}  // namespace brellox::mcpproxy
