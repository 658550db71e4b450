// brellox-companion: started by a Chrome-family browser with the extension's origin as its first
// argument it serves the native-messaging port; started by a person it offers install,
// uninstall and version.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/cancel.h"
#include "base/platform.h"
#include "base/stack.h"
#include "base/timer.h"
#include "build_config.h"
#include "catalog/catalog.h"
#include "diagnostics/log.h"
#include "execx/execx.h"
#include "nm/frame.h"
#include "nm/stream.h"
#include "pairing/file_store.h"
#include "pairing/gate.h"
#include "pairing/native_confirmer.h"
#include "paths/paths.h"
#include "proto/server.h"
#include "registrar/registrar.h"
#include "uninstall/uninstall.h"

namespace brellox {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxOutgoingFrame = 900000;
constexpr Duration kSignalExit = 8s;
constexpr Duration kAuthDelay = 2s;

const std::vector<std::string> kCapabilities = {"status", "install",     "signin",    "signout",
                                                "turn",   "run",         "cancel",    "mcp_token",
                                                "update", "diagnostics", "uninstall", "chunk"};

void printLine(FILE* f, std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
  std::fflush(f);
}

void usage() {
  printLine(stderr, "usage: brellox-companion install | uninstall [--remove-clis] | version");
  printLine(
      stderr,
      "Chrome starts this program itself, with the extension's origin as its first argument.");
}

bool isAllowedOrigin(std::string_view arg) {
  for (auto o : build::kAllowedOrigins) {
    if (arg == o) {
      return true;
    }
  }
  return false;
}

// Replaceable factories for the pairing store and the confirmer.
std::function<std::shared_ptr<pairing::Store>(const proto::LogFunc&)> newPairingStore =
    [](const proto::LogFunc& logf) { return pairing::Default(logf); };
std::function<std::shared_ptr<pairing::Confirmer>()> newConfirmer = [] {
  return std::make_shared<pairing::NativeConfirmer>();
};

// Interrupt and termination both fire the serve token; the handler only writes to a pipe.
int signalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  int saved = errno;
  char c = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
  errno = saved;
}

void watchSignals(CancelFunc stop) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) {
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([stop] {
    char c;
    while (true) {
      ssize_t n = ::read(signalPipe[0], &c, 1);
      if (n == 1) {
        stop();
        return;
      }
      if (n < 0 && errno == EINTR) {
        continue;
      }
      return;
    }
  }).detach();
}

// The objects of serve mode. Request tasks and the signal watcher may still touch them after the
// read loop has ended, so they are never destroyed: the process ends with _Exit.
struct Host {
  nm::FdSink out{STDOUT_FILENO};
  nm::Writer writer{out, kMaxOutgoingFrame};
  nm::FdSource in{STDIN_FILENO};
  proto::Server srv;
};

int serve() {
  auto log = std::make_shared<diagnostics::Log>(paths::LogPath());
  proto::LogFunc logf = [log](std::string_view m) { log->Print(m); };
  auto [token, stop] = Token().WithCancel();
  int exitCode = 0;
  try {
    logf(fmt::format("companion {} started ({}/{})", build::kVersion, platform::kOS,
                     platform::kArch));
    watchSignals(stop);

    auto* host = new Host();
    auto gate = std::make_shared<pairing::Gate>();
    gate->Inner = newConfirmer();

    proto::Server& srv = host->srv;
    srv.W = &host->writer;
    srv.Store = newPairingStore(logf);
    srv.Confirm = gate;
    srv.Info = proto::Hello{std::string(build::kVersion), std::string(platform::kOS),
                            std::string(platform::kArch), kCapabilities,
                            catalog::Get().minExtensionVersion};
    srv.AuthDelay = kAuthDelay;
    srv.Logf = logf;

    // After a signal: end the read loop, and end the process 8 s later whatever is still running.
    std::thread([token, host, logf] {
      token.Wait();
      host->in.Close();
      AfterFunc(kSignalExit, [logf] {
        logf("companion stopped after a signal");
        std::_Exit(0);
      }).Detach();
    }).detach();

    auto served = srv.Serve(token, host->in);
    if (!served && !token.Fired()) {
      logf(fmt::format("port ended: {}", served.error()));
    }
  } catch (const std::exception& e) {
    logf(fmt::format("fatal panic: {}\n{}", e.what(), StackTrace()));
    exitCode = 3;
  } catch (...) {
    logf(fmt::format("fatal panic: unknown failure\n{}", StackTrace()));
    exitCode = 3;
  }
  stop();
  logf("companion stopped");
  return exitCode;
}

registrar::Registrar newRegistrar() {
  auto reg = registrar::New(execx::Run, std::string(platform::kOS), std::string(build::kVersion));
  reg.Origins.assign(build::kAllowedOrigins.begin(), build::kAllowedOrigins.end());
  return reg;
}

int cmdInstall() {
  auto rep = newRegistrar().Install(Token());
  if (!rep) {
    printLine(stderr, "install failed: " + rep.error().Text());
    return 1;
  }
  printLine(stdout, fmt::format("Installed Brellox companion {} in {}", build::kVersion,
                                rep->Dir.string()));
  for (const auto& m : rep->Manifests) {
    printLine(stdout, "Registered: " + m.string());
  }
  for (const auto& k : rep->Keys) {
    printLine(stdout, "Registered: " + k);
  }
  printLine(stdout,
            "Reload the Brellox Plenvia extension, then pick Claude or ChatGPT in Pallwick's Model "
            "settings.");
  return 0;
}

int cmdUninstall(bool removeCLIs) {
  auto reg = newRegistrar();
  auto store = newPairingStore(proto::LogFunc());
  auto r = uninstall::Run(Token(), reg, store.get(), removeCLIs);
  if (!r) {
    printLine(stderr, "uninstall failed: " + r.error().Text());
    return 1;
  }
  printLine(stdout, "Removed the Brellox companion.");
  return 0;
}

int run(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 2;
  }
  std::string_view first = argv[1];
  if (first == "version" || first == "--version" || first == "-v") {
    printLine(stdout, build::kVersion);
    return 0;
  }
  if (first == "install") {
    return cmdInstall();
  }
  if (first == "uninstall") {
    return cmdUninstall(argc >= 3 && std::string_view(argv[2]) == "--remove-clis");
  }
  if (isAllowedOrigin(first)) {
    return serve();
  }
  printLine(stderr, "brellox-companion: not started by the Brellox extension");
  usage();
  return 1;
}

}  // namespace
}  // namespace brellox

int main(int argc, char** argv) {
  // A browser that closed the port must not kill us with SIGPIPE mid-write.
  ::signal(SIGPIPE, SIG_IGN);
  std::_Exit(brellox::run(argc, argv));
}
