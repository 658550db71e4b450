// The MCP relay against the same loopback upstream reached directly and through Debian's nginx
// as a streaming reverse proxy (proxy_buffering off), all driven by the libcurl client in one
// run. The relay runs as in a turn, with progress and activity callbacks, so its stream parsing
// is measured too.
//
// The machine this runs on is usually busy with other work, which moves a mean by more than
// the difference being measured. So the latency and stream cases do not time one path after
// the other: they run the three paths in short interleaved blocks (the order rotating from
// round to round), so that a burst of load hits all three alike, time every request on its
// own, and report medians and minimums. The added latency of a proxy is the median over rounds
// of its round median minus the direct one; the ratio of the relay's added latency to nginx's
// (added_relay_vs_nginx, its median over repetitions) is the figure to watch, and the same
// ratio of the minimums shows the cost on an idle moment of the machine. The
// requests-per-second cases stay plain Google Benchmark loops.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <vector>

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

// Latency: rounds of one block per path; the first rounds warm the connections and are not
// counted.
constexpr int kRounds = 150;
constexpr int kWarmRounds = 6;
constexpr int kBlock = 10;
// Stream: rounds of one 64 MiB stream per path.
constexpr int kStreamRounds = 7;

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

enum Via { kDirect, kRelay, kNginx, kVias };
constexpr std::array<const char*, kVias> kViaNames = {"direct", "relay", "nginx"};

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

  std::string url(Via via, bool isSmall) const {
    std::string last = isSmall ? "/up/small" : "/up/stream";
    switch (via) {
      case kRelay:
        return isSmall ? small->URL() : stream->URL();
      case kNginx:
        return nginx->URL() + last;
      default:
        return up->URL() + last;
    }
  }
};

Env& env() {
  static Env e;
  return e;
}

http::Request smallRequest(Via via) {
  return {.Method = "POST",
          .URL = env().url(via, true),
          .Headers = {{"Content-Type", "application/json"},
                      {"Accept", "application/json, text/event-stream"}},
          .Body = kRequest};
}

// One small round trip; an empty text when the answer was the expected one.
std::string roundTrip(http::Client& c, const http::Request& req) {
  auto r = c.Do(Token(), req);
  if (!r) {
    return r.error().Text();
  }
  return r->Status == 200 && r->Body == kAnswer ? "" : "bad answer";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double minimum(const std::vector<double>& v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

// The order of the three paths in a round: each of the six orders in turn.
std::array<Via, kVias> order(int round) {
  static constexpr std::array<std::array<Via, kVias>, 6> kOrders = {{
      {kDirect, kRelay, kNginx},
      {kRelay, kNginx, kDirect},
      {kNginx, kDirect, kRelay},
      {kDirect, kNginx, kRelay},
      {kNginx, kRelay, kDirect},
      {kRelay, kDirect, kNginx},
  }};
  return kOrders[static_cast<size_t>(round) % kOrders.size()];
}

// Requests per second over one keep-alive connection per thread.
void BM_Request(benchmark::State& state, Via via) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  auto c = http::NewClient();
  auto req = smallRequest(via);
  for (auto _ : state) {
    if (auto err = roundTrip(*c, req); !err.empty()) {
      state.SkipWithError(err.c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// Latency of one small round trip on each path, interleaved; the counters are microseconds.
void BM_Latency(benchmark::State& state) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  std::array<std::shared_ptr<http::Client>, kVias> clients;
  std::array<http::Request, kVias> reqs;
  std::array<std::vector<double>, kVias> us;
  // Per round: each proxy's median minus the direct median of the same round.
  std::array<std::vector<double>, kVias> added;
  for (int v = 0; v < kVias; v++) {
    clients[v] = http::NewClient();
    reqs[v] = smallRequest(Via(v));
    us[v].reserve(kRounds * kBlock);
  }
  for (auto _ : state) {
    for (int round = 0; round < kRounds; round++) {
      std::array<std::vector<double>, kVias> block;
      for (Via v : order(round)) {
        for (int i = 0; i < kBlock; i++) {
          auto start = Clock::now();
          if (auto err = roundTrip(*clients[v], reqs[v]); !err.empty()) {
            state.SkipWithError(err.c_str());
            return;
          }
          block[v].push_back(
              std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
      }
      if (round < kWarmRounds) {
        continue;
      }
      for (int v = 0; v < kVias; v++) {
        us[v].insert(us[v].end(), block[v].begin(), block[v].end());
        added[v].push_back(median(block[v]) - median(block[kDirect]));
      }
    }
  }
  double med[kVias], low[kVias];
  for (int v = 0; v < kVias; v++) {
    med[v] = median(us[v]);
    low[v] = minimum(us[v]);
    state.counters[fmt::format("{}_med_us", kViaNames[v])] = med[v];
    state.counters[fmt::format("{}_min_us", kViaNames[v])] = low[v];
  }
  // The added latencies are medians of the per-round differences: a round's three blocks run
  // within milliseconds of each other, so a change of load between rounds cancels out.
  double relayAdded = median(added[kRelay]), nginxAdded = median(added[kNginx]);
  state.counters["relay_added_us"] = relayAdded;
  state.counters["nginx_added_us"] = nginxAdded;
  state.counters["added_relay_vs_nginx"] = relayAdded / nginxAdded;
  state.counters["added_relay_vs_nginx_min"] =
      (low[kRelay] - low[kDirect]) / (low[kNginx] - low[kDirect]);
}

// A 64 MiB event stream on each path, interleaved; the counters are milliseconds.
void BM_Stream64MiB(benchmark::State& state) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  std::array<std::shared_ptr<http::Client>, kVias> clients;
  std::array<std::vector<double>, kVias> ms;
  for (int v = 0; v < kVias; v++) {
    clients[v] = http::NewClient();
  }
  int64_t total = 0;
  for (auto _ : state) {
    for (int round = 0; round < kStreamRounds; round++) {
      for (Via v : order(round)) {
        http::Request req{.URL = env().url(v, false), .Headers = {{"Accept", "text/event-stream"}}};
        size_t got = 0;
        auto start = Clock::now();
        auto r =
            clients[v]->Stream(Token(), req, {.OnData = [&](std::string_view d) -> Result<void> {
                                 got += d.size();
                                 return {};
                               }});
        if (!r || got != kStreamBytes) {
          state.SkipWithError(r ? "short answer" : r.error().Text().c_str());
          return;
        }
        ms[v].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        total += static_cast<int64_t>(got);
      }
    }
  }
  for (int v = 0; v < kVias; v++) {
    state.counters[fmt::format("{}_med_ms", kViaNames[v])] = median(ms[v]);
    state.counters[fmt::format("{}_min_ms", kViaNames[v])] = minimum(ms[v]);
  }
  state.counters["stream_relay_vs_nginx"] = median(ms[kRelay]) / median(ms[kNginx]);
  state.counters["stream_relay_vs_nginx_min"] = minimum(ms[kRelay]) / minimum(ms[kNginx]);
  state.SetBytesProcessed(total);
}

// The latency case runs first, on servers that have seen one client at a time, as a turn's
// relay does; after the four-thread cases it also pays for waking threads that have slept.
// Five runs of it; their median is the figure, their spread shows the noise.
BENCHMARK(BM_Latency)
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Stream64MiB)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Request, direct, kDirect)->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, relay, kRelay)->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, nginx, kNginx)->UseRealTime();
BENCHMARK_CAPTURE(BM_Request, direct, kDirect)->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(BM_Request, relay, kRelay)->UseRealTime()->Threads(4);
BENCHMARK_CAPTURE(BM_Request, nginx, kNginx)->UseRealTime()->Threads(4);

}  // namespace
}  // namespace brellox::mcpproxy
