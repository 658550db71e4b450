// The loopback HTTP server against Debian's nginx, both driven by the libcurl client in one
// run: small GET round trips over one keep-alive connection, and a 16 MiB answer that httpd
// streams in 64 KiB chunks and nginx serves from a file with the same bytes.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "http/client.h"
#include "http/nginx_for_tests.h"
#include "httpd/server.h"

namespace brellox::http {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kStreamBytes = 16u << 20;

std::string smallBody() {
  return std::string(64, 's');
}

std::string chunkBytes() {
  std::string c(kChunk, '\0');
  for (size_t i = 0; i < c.size(); i++) {
    c[i] = static_cast<char>('a' + i % 26);
  }
  return c;
}

struct Env {
  fs::path dir;
  std::unique_ptr<httpd::Server> srv;
  std::unique_ptr<testing::Nginx> nginx;
  std::string error;

  Env() {
    char tmpl[] = "/tmp/brellox-http-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    dir = tmpl;
    fs::create_directories(dir / "www");
    std::ofstream(dir / "www" / "small.txt") << smallBody();
    {
      std::ofstream big(dir / "www" / "stream.bin", std::ios::binary);
      std::string c = chunkBytes();
      for (size_t n = 0; n < kStreamBytes; n += kChunk) {
        big << c;
      }
    }
    auto s = httpd::Server::Start({.Handle = [](const httpd::Request& r, httpd::ResponseWriter& w) {
      static const std::string small = smallBody();
      static const std::string chunk = chunkBytes();
      if (r.Path() == "/small.txt") {
        (void)w.Send(200, small);
        return;
      }
      for (size_t n = 0; n < kStreamBytes; n += kChunk) {
        if (!w.Write(chunk)) {
          return;
        }
      }
    }});
    if (!s) {
      error = s.error().Text();
      return;
    }
    srv = std::move(*s);
    auto n = testing::Nginx::Start(dir / "nginx", {.Root = dir / "www"});
    if (!n) {
      error = n.error().Text();
      return;
    }
    nginx = std::move(*n);
  }
  ~Env() {
    if (srv) {
      srv->Close(std::chrono::seconds(1));
    }
    nginx.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string base(bool useNginx) const { return useNginx ? nginx->URL() : srv->URL(); }
};

Env& env() {
  static Env e;
  return e;
}

void BM_SmallGet(benchmark::State& state, bool useNginx) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  auto c = NewClient();
  Request req{.URL = env().base(useNginx) + "/small.txt"};
  Token t;
  for (auto _ : state) {
    auto r = c->Do(t, req);
    if (!r || r->Status != 200 || r->Body.size() != 64) {
      state.SkipWithError(r ? "bad answer" : r.error().Text().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Stream64KiB(benchmark::State& state, bool useNginx) {
  if (!env().error.empty()) {
    state.SkipWithError(env().error.c_str());
    return;
  }
  auto c = NewClient();
  Request req{.URL = env().base(useNginx) + "/stream.bin"};
  Token t;
  int64_t total = 0;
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
  state.SetBytesProcessed(total);
}

BENCHMARK_CAPTURE(BM_SmallGet, httpd, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallGet, nginx, true)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream64KiB, httpd, false)->UseRealTime();
BENCHMARK_CAPTURE(BM_Stream64KiB, nginx, true)->UseRealTime();

}  // namespace
}  // namespace brellox::http
