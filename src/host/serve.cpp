// Serve mode. Everything a task may still touch after the read loop has ended (the writer and
// its stream, the log, the store, the request handlers) is held by shared ownership, so serve
// mode frees its objects on return instead of leaving them to the end of the process. The update
// check, once started, is not waited for: it holds what it uses and sees the token fired.

#include <cstdlib>
#include <exception>
#include <mutex>

#include <fmt/format.h>

#include "base/platform.h"
#include "base/signal_watch.h"
#include "base/stack.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "catalog/catalog.h"
#include "host/host.h"
#include "host/leftovers.h"
#include "nm/frame.h"
#include "pairing/file_store.h"
#include "pairing/gate.h"
#include "pairing/native_confirmer.h"
#include "paths/paths.h"

namespace brellox::host {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxOutgoingFrame = 900000;
constexpr Duration kSignalExit = 8s;
constexpr Duration kAuthDelay = 2s;
constexpr Duration kUpdateDelay = 20s;
constexpr int kStdin = 0;
constexpr int kStdout = 1;

const std::vector<std::string> kCapabilities = {"status", "install",     "signin",    "signout",
                                                "turn",   "run",         "cancel",    "mcp_token",
                                                "update", "diagnostics", "uninstall", "chunk"};

// The frame writer together with the stream it writes to, so one shared owner keeps both.
struct Frames {
  explicit Frames(std::shared_ptr<nm::Sink> s)
      : sink(std::move(s)), writer(*sink, kMaxOutgoingFrame) {}
  std::shared_ptr<nm::Sink> sink;
  nm::Writer writer;
};

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The request types the handlers serve, and what the protocol server does itself.
std::vector<std::string> advertised(const RequestHandlers& h) {
  std::vector<std::string> out;
  for (const auto& c : kCapabilities) {
    if (c == "cancel" || c == "chunk" || h.Serves(c)) {
      out.push_back(c);
    }
  }
  return out;
}

// How long the update check gets to see the stop before serve mode ends without it.
constexpr Duration kUpdateCheckGrace = std::chrono::seconds(2);

// The delayed update check's task. The timer callback may still be starting it as serve mode
// ends: once closed, none starts, and the tasks started are joined or abandoned.
struct UpdateTask {
  std::mutex mu;
  bool closed = false;
  TaskGroup group;

  explicit UpdateTask(LogFunc logf) : group("the update check", std::move(logf)) {}
  void go(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (!closed) {
      group.Go(std::move(fn));
    }
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    group.JoinWithin(kUpdateCheckGrace, "it did not end when serve mode stopped");
  }
};

// The 8 s exit after a signal, armed from the token's callback and disarmed when serve ends.
struct ExitTimer {
  std::mutex mu;
  Timer t;
};

// The objects of serve mode in the order they are built, their wiring, and the read loop.
void wireAndServe(const Config& cfg, const std::shared_ptr<diagnostics::Log>& log,
                  const LogFunc& logf, const Token& token, const CancelFunc& stop,
                  Registration& onStop, const std::shared_ptr<ExitTimer>& exitTimer,
                  const std::shared_ptr<UpdateTask>& updateTask) {
  std::shared_ptr<pairing::Store> store =
      cfg.NewStore ? cfg.NewStore(logf) : std::shared_ptr<pairing::Store>(pairing::Default(logf));

  auto frames = std::make_shared<Frames>(cfg.Out ? cfg.Out : std::make_shared<nm::FdSink>(kStdout));
  std::shared_ptr<nm::Source> in = cfg.In;
  std::function<void()> closeIn = cfg.CloseIn;
  if (!in) {
    auto fdIn = std::make_shared<nm::FdSource>(kStdin);
    in = fdIn;
    closeIn = [fdIn] { fdIn->Close(); };
  }

  HandlerSetup setup{
      cfg.Version, log, store, cfg.PublicKey, envOr("BRELLOX_COMPANION_MANIFEST_URL"), stop};
  setup.Packaged = cfg.Packaged;
  std::shared_ptr<RequestHandlers> handlers = cfg.NewHandlers ? cfg.NewHandlers(setup) : nullptr;

  auto gate = std::make_shared<pairing::Gate>();
  if (cfg.NewConfirmer) {
    gate->Inner = cfg.NewConfirmer();
  } else {
    auto native = std::make_shared<pairing::NativeConfirmer>();
    native->Run = cfg.Run;
    gate->Inner = native;
  }

  proto::Server srv;
  srv.W = std::shared_ptr<nm::Writer>(frames, &frames->writer);
  srv.Store = store;
  srv.Confirm = gate;
  srv.Info = proto::Hello{cfg.Version, cfg.OS.empty() ? std::string(platform::kOS) : cfg.OS,
                          cfg.Arch.empty() ? std::string(platform::kArch) : cfg.Arch, kCapabilities,
                          cfg.MinExtensionVersion.empty() ? catalog::Get().minExtensionVersion
                                                          : cfg.MinExtensionVersion};
  srv.AuthDelay = cfg.AuthDelay.count() > 0 ? cfg.AuthDelay : kAuthDelay;
  srv.Logf = logf;

  // The request-handler server registers its routes here, before the read loop starts. The
  // update check runs on a task of its own: it may download, and timer callbacks must be short.
  // A packaged copy has none: the package manager updates it.
  Timer updateCheck;
  if (handlers) {
    handlers->Routes(srv);
    srv.Info.Capabilities = advertised(*handlers);
  }
  if (handlers && !cfg.Packaged) {
    Duration delay = cfg.UpdateDelay.count() > 0 ? cfg.UpdateDelay : kUpdateDelay;
    updateCheck = AfterFunc(delay, [token, handlers, updateTask] {
      if (token.Fired()) {
        return;
      }
      updateTask->go([token, handlers] { handlers->MaybeAutoUpdate(token); });
    });
  }

  // Once the token fires: end the read loop, and end the process 8 s later whatever still runs.
  auto exitFn = cfg.Exit ? cfg.Exit : [](int code) { std::_Exit(code); };
  onStop = token.OnFire([closeIn, exitTimer, logf, exitFn] {
    if (closeIn) {
      closeIn();
    }
    std::lock_guard lk(exitTimer->mu);
    exitTimer->t = AfterFunc(kSignalExit, [logf, exitFn] {
      logf("companion stopped after a signal");
      exitFn(0);
    });
  });

  auto served = srv.Serve(token, *in);
  if (!served && !token.Fired()) {
    logf(fmt::format("port ended: {}", served.error()));
  }
}

}  // namespace

int Serve(Config cfg) {
  auto log = cfg.Log ? cfg.Log : diagnostics::New(paths::LogPath());
  LogFunc logf = [log](std::string_view m) { log->Print(m); };
  auto [token, stop] = Token().WithCancel();
  auto exitTimer = std::make_shared<ExitTimer>();
  auto updateTask = std::make_shared<UpdateTask>(logf);
  Registration onStop;
  std::unique_ptr<SignalWatch> signals;
  int exitCode = 0;
  try {
    logf(fmt::format("companion {} started ({}/{})", cfg.Version,
                     cfg.OS.empty() ? platform::kOS : cfg.OS,
                     cfg.Arch.empty() ? platform::kArch : cfg.Arch));
    // Once, before the store reads them: the pairing files to this system's data folder.
    if (auto moved = paths::MovePairings(); !moved) {
      logf(fmt::format("pairings: could not move them to {}: {}; still using {}",
                       paths::DataDir().string(), moved.error(), paths::PairingsDir().string()));
    } else if (*moved) {
      logf(fmt::format("pairings: moved from {} to {}", paths::OldDataDir().string(),
                       paths::DataDir().string()));
    }
    SweepLeftovers(logf);
    auto watch = SignalWatch::Start(stop);
    if (watch) {
      signals = std::move(*watch);
    } else {
      logf(fmt::format("signals: {}", watch.error()));
    }
    wireAndServe(cfg, log, logf, token, stop, onStop, exitTimer, updateTask);
  } catch (const std::exception& e) {
    logf(fmt::format("fatal panic: {}\n{}", e.what(), StackTrace()));
    exitCode = 3;
  } catch (...) {
    logf(fmt::format("fatal panic: unknown failure\n{}", StackTrace()));
    exitCode = 3;
  }
  // Serve mode is over: the exit timer is no longer needed, and running requests see the token.
  onStop.Release();
  {
    std::lock_guard lk(exitTimer->mu);
    exitTimer->t.Cancel();
  }
  stop();
  updateTask->close();
  signals.reset();
  logf("companion stopped");
  return exitCode;
}

}  // namespace brellox::host
