#pragma once
// The request-handler server: the companion's configuration completed with defaults, the state
// the handlers share (relays of running turns, the count of running runs, cached sign-in state),
// the lockdown gate, and one handler per request type on the protocol server.
//
// Locks: mu guards the shared maps and counters and is held only around a map operation, never
// across a CLI run, the network or the disk. The gate has a lock of its own and never calls back
// into the server with it held.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/account.h"
#include "agent/agent.h"
#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log_func.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "clis/clis.h"
#include "diagnostics/log.h"
#include "execx/execx.h"
#include "host/host.h"
#include "install/installer.h"
#include "lockdown/checker.h"
#include "mcpproxy/proxy.h"
#include "pairing/store.h"
#include "proc/slots.h"
#include "proc/watchdog.h"
#include "proto/server.h"
#include "registrar/registrar.h"
#include "server/gate.h"
#include "signin/launcher.h"
#include "state/state.h"
#include "update/updater.h"

namespace brellox::server {

using namespace std::chrono_literals;

inline constexpr Duration kAuthCacheFor = 20s;
inline constexpr Duration kSigninPoll = 3s;
inline constexpr Duration kSigninLimit = 600s;
inline constexpr proc::Limits kDefaultLimits = {45s, 120s, 600s};
inline constexpr Duration kWaitingEvery = 15s;
inline constexpr Duration kSignoutLimit = 30s;
inline constexpr Duration kUpdateEvery = 24h;
inline constexpr Duration kExitAfterUninstall = 300ms;
inline constexpr int kDiagnosticLines = 200;

// Given by the entry point; New fills every empty field with its default, in this order, so
// that later defaults use the filled Exec, State, Finder and Version.
struct Config {
  std::string Version{};
  execx::Func Exec{};                                 // execx::Run
  std::shared_ptr<state::Store> State{};              // the state file at paths::StatePath()
  std::shared_ptr<diagnostics::Log> Log{};            // the log file at paths::LogPath()
  std::shared_ptr<pairing::Store> Pairings{};         // none
  std::shared_ptr<clis::Finder> Finder{};             // clis::NewFinder(Exec, State)
  std::shared_ptr<agent::Runner> Claude{};            // the Claude Code adapter
  std::shared_ptr<agent::Runner> Codex{};             // the Codex adapter with Exec and Version
  proc::Slots Slots{};                                // Dir: paths::RunDir(); N: 2
  proc::Limits Limits{};                              // all three zero: kDefaultLimits
  std::shared_ptr<install::Installer> Installer{};    // install::New(Finder, State) with Exec
  std::shared_ptr<signin::Launcher> Signin{};         // a launcher with Exec
  std::shared_ptr<registrar::Registrar> Registrar{};  // registrar::New(Exec, build's own, Version)
  std::string PublicKey{};                            // none
  std::string UpdateURL{};                            // none
  Duration SigninPoll{0};                             // kSigninPoll
  Duration SigninLimit{0};                            // kSigninLimit
  std::function<void()> OnExit{};                     // none
  // Installed by the system's package manager, which updates it: no self-update at all.
  bool Packaged{false};
  std::function<Time()> Now{};                        // Time::Now
};

// Lets the MCP relay, started before the CLI's watchdog exists, reach that watchdog later.
// Binding and touching are safe from any task; the action runs outside the lock.
class dogTouch {
 public:
  void bind(std::function<void()> fn);
  // Runs the bound action, if any.
  void touch() const;

 private:
  mutable std::mutex mu_;  // only around the pointer swap and copy
  std::shared_ptr<const std::function<void()>> fn_;
};

// The cached sign-in state and quota of one CLI.
struct authEntry {
  agent::Auth auth{};
  agent::Quota quota{};
  Time at{};
};

class Server final : public host::RequestHandlers, public std::enable_shared_from_this<Server> {
 public:
  explicit Server(Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds one route per request type the server handles.
  void Register(proto::Server& srv);
  // True when no turn or text run is running.
  bool Idle() const;

  // host::RequestHandlers.
  void Routes(proto::Server& srv) override { Register(srv); }
  // The daily update check: at most once in 24 h (the state's lastUpdateCheck), never with
  // BRELLOX_COMPANION_NO_UPDATE=1; failures are only logged.
  void MaybeAutoUpdate(const Token& token) override;
  bool Serves(std::string_view type) const override;

  const Config& config() const { return cfg; }

  // The child environment of a CLI: its program's folder first on PATH, its configuration
  // variable set to configDir, tempDir as its temporary folder.
  std::vector<std::string> env(std::string_view cliID, const std::string& bin,
                               const std::string& configDir, const std::string& tempDir) const;
  // The catalog's local CLI provider for a CLI id; "bad_request" "unknown cli" when none.
  [[nodiscard]] Result<catalog::Provider> knownCLI(std::string_view cliID) const;
  agent::Runner& runner(std::string_view cliID) const;

  // Status, sign-in state and quotas.
  [[nodiscard]] Result<ordered_json> status(const Token& token, proto::Call& call);
  json allStatus(const Token& token, bool force);
  json cliStatus(const Token& token, std::string_view cli, bool force);
  std::pair<agent::Auth, agent::Quota> authFor(const Token& token, const clis::Found& found,
                                               bool force);
  void dropAuth(std::string_view cli);
  agent::Quota claudeQuota();
  void noteRateLimit(std::string_view cli, const agent::RateLimit& rl);

  // Turns and text runs.
  [[nodiscard]] Result<ordered_json> turn(const Token& token, proto::Call& call);
  [[nodiscard]] Result<ordered_json> runText(const Token& token, proto::Call& call);
  void mcpToken(const Token& token, proto::Call& call);

  // Install, sign-in and sign-out.
  [[nodiscard]] Result<ordered_json> install(const Token& token, proto::Call& call);
  [[nodiscard]] Result<ordered_json> signin(const Token& token, proto::Call& call);
  [[nodiscard]] Result<ordered_json> signout(const Token& token, proto::Call& call);

  // Self-update, diagnostics and uninstall.
  ::brellox::update::Updater updater(std::function<void(const events::Event&)> progress) const;
  // The version now current: the new one after a switch, else the running one. Every attempt
  // records lastUpdateCheck; an error means the running version stays current.
  [[nodiscard]] Result<std::string> ApplyUpdate(const Token& token,
                                                std::function<void(const events::Event&)> progress);
  [[nodiscard]] Result<ordered_json> update(const Token& token, proto::Call& call);
  [[nodiscard]] Result<ordered_json> diagnostics(const Token& token, proto::Call& call);
  [[nodiscard]] Result<ordered_json> uninstall(const Token& token, proto::Call& call);
  [[nodiscard]] Result<clis::Found> prepare(const Token& token, std::string_view cliID);
  agent::Outcome execute(const Token& token, const clis::Found& found, const agent::Sink& sink,
                         const agent::Job& job, const agent::Hooks& hooks);

 private:
  Time now() const { return cfg.Now(); }

  Config cfg;
  LogFunc logf;
  Gate gate;

  mutable std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<mcpproxy::Proxy>> active;  // request id -> relay
  int64_t turns = 0;
  std::unordered_map<std::string, authEntry> authAt;
};

// A server with the configuration completed; it cannot fail.
std::shared_ptr<Server> New(Config cfg);

// True when the CLI at version may run on this system.
bool supportedHere(std::string_view version, const catalog::Provider& provider);

// The quota object sent to the extension.
json quotaJSON(const agent::Quota& q);

}  // namespace brellox::server
