#include "server/server.h"

#include <filesystem>

#include "base/files.h"
#include "base/platform.h"
#include "claude/adapter.h"
#include "codex/adapter.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "proc/env.h"

namespace brellox::server {

namespace fs = std::filesystem;

void dogTouch::bind(std::function<void()> fn) {
  auto next = std::make_shared<const std::function<void()>>(std::move(fn));
  std::lock_guard lk(mu_);
  fn_.swap(next);
}

void dogTouch::touch() const {
  std::shared_ptr<const std::function<void()>> fn;
  {
    std::lock_guard lk(mu_);
    fn = fn_;
  }
  if (fn && *fn) {
    (*fn)();
  }
}

namespace {

// Fills the empty fields in table order: later defaults build on the earlier ones.
Config complete(Config c) {
  if (!c.Exec) {
    c.Exec = execx::Run;
  }
  if (!c.State) {
    c.State = state::Open(paths::StatePath());
  }
  if (!c.Log) {
    c.Log = diagnostics::New(paths::LogPath());
  }
  if (!c.Finder) {
    c.Finder = clis::NewFinder(c.Exec, c.State);
  }
  if (!c.Claude) {
    c.Claude = std::make_shared<claude::Adapter>();
  }
  if (!c.Codex) {
    auto a = std::make_shared<codex::Adapter>();
    a->Exec = c.Exec;
    a->Version = c.Version;
    c.Codex = a;
  }
  if (c.Slots.Dir.empty()) {
    c.Slots.Dir = paths::RunDir();
  }
  if (c.Slots.N <= 0) {
    c.Slots.N = 2;
  }
  if (c.Limits.First.count() == 0 && c.Limits.Silence.count() == 0 && c.Limits.Total.count() == 0) {
    c.Limits = kDefaultLimits;
  }
  if (!c.Installer) {
    auto in = std::make_shared<install::Installer>(install::New(c.Finder, c.State));
    in->Exec = c.Exec;
    c.Installer = in;
  }
  if (!c.Signin) {
    c.Signin = std::make_shared<signin::Launcher>();
    c.Signin->Exec = c.Exec;
  }
  if (!c.Registrar) {
    c.Registrar = std::make_shared<registrar::Registrar>(registrar::New(c.Exec, "", c.Version));
  }
  if (c.SigninPoll.count() == 0) {
    c.SigninPoll = kSigninPoll;
  }
  if (c.SigninLimit.count() == 0) {
    c.SigninLimit = kSigninLimit;
  }
  if (!c.Now) {
    c.Now = [] { return Time::Now(); };
  }
  return c;
}

// The gate's checks run the CLIs as turns do.
Gate::Config gateConfig(const Server& s, const Config& cfg, LogFunc logf) {
  lockdown::Checker chk;
  chk.Claude = cfg.Claude;
  chk.Codex = cfg.Codex;
  // The gate lives inside this server, so its checker may call back into it.
  chk.Env = [&s](std::string_view cli, const std::string& bin, const std::string& configDir,
                 const std::string& tempDir) { return s.env(cli, bin, configDir, tempDir); };
  chk.PrivateConfig = [](std::string_view cli) { return paths::ConfigDir(cli).string(); };
  return {std::move(chk), cfg.State, std::move(logf), cfg.Now};
}

}  // namespace

Server::Server(Config c)
    : cfg(complete(std::move(c))),
      logf([log = cfg.Log](std::string_view m) { log->Print(m); }),
      gate(gateConfig(*this, cfg, logf)) {}

std::shared_ptr<Server> New(Config cfg) {
  return std::make_shared<Server>(std::move(cfg));
}

void Server::Register(proto::Server& srv) {
  // Each route holds the server, so a request task that outlives serve mode still has it.
  auto self = shared_from_this();
  srv.Handle("status", [self](const Token& t, proto::Call& c) { return self->status(t, c); });
  srv.Handle("turn", [self](const Token& t, proto::Call& c) { return self->turn(t, c); });
  srv.HandleNoReply("mcp_token", [self](const Token& t, proto::Call& c) -> Result<ordered_json> {
    self->mcpToken(t, c);
    return ordered_json();
  });
  srv.Handle("run", [self](const Token& t, proto::Call& c) { return self->runText(t, c); });
  srv.Handle("install", [self](const Token& t, proto::Call& c) { return self->install(t, c); });
  srv.Handle("signin", [self](const Token& t, proto::Call& c) { return self->signin(t, c); });
  srv.Handle("signout", [self](const Token& t, proto::Call& c) { return self->signout(t, c); });
  srv.Handle("update", [self](const Token& t, proto::Call& c) { return self->update(t, c); });
  srv.Handle("diagnostics",
             [self](const Token& t, proto::Call& c) { return self->diagnostics(t, c); });
  srv.Handle("uninstall", [self](const Token& t, proto::Call& c) { return self->uninstall(t, c); });
}

// The routes Register adds.
constexpr std::string_view kRoutes[] = {"status",      "install",  "signin",    "signout",
                                        "turn",        "run",      "mcp_token", "update",
                                        "diagnostics", "uninstall"};

bool Server::Serves(std::string_view type) const {
  for (auto r : kRoutes) {
    if (r == type) {
      return true;
    }
  }
  return false;
}

bool Server::Idle() const {
  std::lock_guard lk(mu);
  return turns == 0;
}

std::vector<std::string> Server::env(std::string_view cliID, const std::string& bin,
                                     const std::string& configDir,
                                     const std::string& tempDir) const {
  std::string dir = PathFromUTF8(bin).parent_path().string();
  if (cliID == "codex") {
    return proc::ChildEnv(dir, "CODEX_HOME", configDir, {}, tempDir);
  }
  return proc::ChildEnv(dir, "CLAUDE_CONFIG_DIR", configDir,
                        {"DISABLE_UPDATES=1", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1"},
                        tempDir);
}

Result<catalog::Provider> Server::knownCLI(std::string_view cliID) const {
  for (const auto& p : catalog::Get().providers) {
    if (p.kind == "local_cli" && p.cli == cliID) {
      return p;
    }
  }
  return std::unexpected(Error(perr::Newf("bad_request", "unknown cli")));
}

agent::Runner& Server::runner(std::string_view cliID) const {
  return cliID == "codex" ? *cfg.Codex : *cfg.Claude;
}

bool supportedHere(std::string_view version, const catalog::Provider& provider) {
  bool here = false;
  for (const auto& os : provider.os) {
    here = here || os == platform::kOS;
  }
  return here && clis::Supported(provider.cli, version);
}

}  // namespace brellox::server
