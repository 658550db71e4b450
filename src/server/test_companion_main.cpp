// The companion as the black-box install and update tests run it: the same serve mode as the
// built program, with the two settings no test can reach in it taken from the environment — the
// CLIs' release host (BRELLOX_TEST_RELEASE_URL) and the update key in standard Base64
// (BRELLOX_TEST_UPDATE_KEY), and the handshake's delay after wrong MACs in milliseconds
// (BRELLOX_TEST_AUTH_DELAY_MS), so the lock-out is tested without waiting seconds. Its version is a build setting of the test, so that one source
// makes both the running companion and the newer release it updates to. It installs and
// uninstalls itself as the built program does, so that a real browser can start it.

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "build_config.h"
#include "host/host.h"
#include "keys/keys.h"
#include "server/server.h"

namespace brellox {
namespace {

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

host::Config config() {
  host::Config cfg;
  cfg.Version = TEST_COMPANION_VERSION;
  cfg.Origins.assign(build::kAllowedOrigins.begin(), build::kAllowedOrigins.end());
  cfg.PublicKey = keys::PublicKeyFrom(envOr("BRELLOX_TEST_UPDATE_KEY"));
  if (std::string ms = envOr("BRELLOX_TEST_AUTH_DELAY_MS"); !ms.empty()) {
    cfg.AuthDelay = std::chrono::milliseconds(std::stoll(ms));
  }
  cfg.NewHandlers = [](const host::HandlerSetup& s) -> std::shared_ptr<host::RequestHandlers> {
    server::Config sc;
    sc.Version = s.Version;
    sc.Log = s.Log;
    sc.Pairings = s.Pairings;
    sc.PublicKey = s.PublicKey;
    sc.UpdateURL = s.UpdateURL;
    sc.OnExit = s.OnExit;
    auto srv = server::New(std::move(sc));
    if (std::string base = envOr("BRELLOX_TEST_RELEASE_URL"); !base.empty()) {
      srv->config().Installer->Src =
          install::Sources{.ClaudeBase = base + "/claude-code-releases",
                           .GitHubDownload = base + "/openai/codex/releases/download",
                           .GitHubAPI = base + "/repos/openai/codex/releases/tags"};
    }
    return srv;
  };
  return cfg;
}

}  // namespace
}  // namespace brellox

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    return 1;
  }
  std::string_view first = argv[1];
  if (first == "version") {
    std::puts(TEST_COMPANION_VERSION);
    return 0;
  }
  if (first == "install") {
    std::_Exit(brellox::host::Install(brellox::config(), stdout, stderr));
  }
  if (first == "uninstall") {
    bool removeCLIs = argc >= 3 && std::string_view(argv[2]) == "--remove-clis";
    std::_Exit(brellox::host::Uninstall(brellox::config(), removeCLIs, stdout, stderr));
  }
  // Every origin it is built for: the browser test starts it for the test and the example
  // extension.
  for (std::string_view origin : brellox::build::kAllowedOrigins) {
    if (first == origin) {
      std::_Exit(brellox::host::Serve(brellox::config()));
    }
  }
  return 1;
}
