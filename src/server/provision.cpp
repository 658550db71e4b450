// Install, sign-in and sign-out. Each holds a machine-wide lock file for its CLI ("install.ID",
// "signin.ID") so that two browser profiles or two companions never install or sign in the same
// CLI at once; the lock, the sign-in window's script and the sign-out folder go on every way out.
//
// A request cancelled while a collaborator ran answers "cancelled" from its own token: the coded
// errors of the installer and the launcher do not always keep the cancellation as their cause.

#include <filesystem>

#include <fmt/format.h>

#include "base/files.h"
#include "base/platform.h"
#include "paths/paths.h"
#include "perr/perr.h"
#include "proc/scratch.h"
#include "server/defer.h"
#include "server/server.h"

namespace brellox::server {

namespace fs = std::filesystem;

namespace {

std::unexpected<Error> coded(std::string code, std::string detail = "") {
  perr::Error e(std::move(code));
  e.Detail = std::move(detail);
  return std::unexpected(Error(e));
}

// The request's own cancellation, when its token fired.
std::optional<Error> cancelled(const Token& token) {
  if (!token.Fired()) {
    return std::nullopt;
  }
  return token.Err().value_or(errs::Cancelled());
}

struct cliCommands {
  std::vector<std::string> signin;
  std::vector<std::string> signout;
  std::string message;
};

cliCommands commandsFor(std::string_view cli) {
  if (cli == "codex") {
    return {{"login"},
            {"logout"},
            "Sign in to ChatGPT for Brellox. Your browser opens; come back here when it says you "
            "are signed in."};
  }
  return {{"auth", "login", "--claudeai"},
          {"auth", "logout"},
          "Sign in to Claude for Brellox. Your browser opens; come back here when it says you are "
          "signed in."};
}

}  // namespace

Result<ordered_json> Server::install(const Token& token, proto::Call& call) {
  std::string cli, strategy;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) { f.Str("cli", cli).Str("strategy", strategy); }));
  BRELLOX_TRY(knownCLI(cli));
  auto lock = cfg.Slots.Exclusive("install." + cli);
  if (!lock) {
    return coded("install_failed", lock.error().Text());
  }
  if (!lock->Acquired()) {
    return coded("busy", fmt::format("an install of {} is already running", cli));
  }

  ::brellox::install::Installer in = *cfg.Installer;
  in.Progress = [&call](const events::Event& e) { call.Emit(e); };
  Result<clis::Found> got = std::unexpected(Error(""));
  if (strategy == "existing") {
    got = in.Adopt(token, cli);
  } else if (strategy == "package_manager") {
    got = in.PackageManager(token, cli);
  } else if (strategy == "managed") {
    got = in.Managed(token, cli);
  } else {
    return coded("bad_request", "strategy");
  }
  if (auto c = cancelled(token)) {
    return std::unexpected(*c);
  }
  if (!got) {
    return std::unexpected(got.error());
  }

  call.Emit(events::Progress("check", "Checking the CLI has no tool but Brellox's"));
  dropAuth(cli);
  std::string state = authFor(token, *got, true).first.State;
  if (auto locked = gate.Ensure(token, *got, state == "signed_in"); !locked) {
    if (auto c = cancelled(token)) {
      return std::unexpected(*c);
    }
    return std::unexpected(locked.error());
  }
  logf(fmt::format("install: {} {} ready at {} ({})", cli, got->Version, got->Path, got->Source));
  return ordered_json(cliStatus(token, cli, true));
}

Result<ordered_json> Server::signin(const Token& token, proto::Call& call) {
  std::string cli;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) { f.Str("cli", cli); }));
  BRELLOX_ASSIGN_OR_RETURN(catalog::Provider provider, knownCLI(cli));
  auto found = cfg.Finder->Find(token, cli);
  if (!found) {
    return coded("cli_missing");
  }
  if (!supportedHere(found->Version, provider)) {
    // What the person can act on: the version they have, or the system it lacks.
    if (!clis::Supported(cli, found->Version)) {
      return coded("cli_unsupported",
                   fmt::format("{} {} at {} is too old to sign in: {} or newer is needed", cli,
                               found->Version, found->Path, provider.versions.min));
    }
    return coded("cli_unsupported", fmt::format("{} is not supported on {}", cli, platform::kOS));
  }
  auto lock = cfg.Slots.Exclusive("signin." + cli);
  if (!lock) {
    return coded("signin_failed", lock.error().Text());
  }
  if (!lock->Acquired()) {
    return coded("busy", "a sign-in is already running");
  }

  fs::path configDir = paths::ConfigDir(cli);
  (void)MakePrivateDirs(configDir);
  cliCommands cmd = commandsFor(cli);
  auto opened = cfg.Signin->Open(token, found->Path, cmd.signin,
                                 env(cli, found->Path, configDir.string(), ""), cmd.message);
  if (!opened) {
    if (auto c = cancelled(token)) {
      return std::unexpected(*c);
    }
    logf(fmt::format("sign-in window: {}", opened.error()));
    return coded("signin_failed", ::brellox::signin::OpenFailureDetail(opened.error()));
  }
  deferred cleanup{[&opened] {
    if (*opened) {
      (*opened)();
    }
  }};

  auto waiting = [&call] { call.Emit(events::Progress("waiting", "Waiting for you to sign in")); };
  waiting();
  Time lastWaiting = now();
  std::string state;
  bool done = ::brellox::signin::Poll(token, cfg.SigninPoll, cfg.SigninLimit, [&](const Token& t) {
    state = authFor(t, *found, true).first.State;
    if (now().Sub(lastWaiting) > kWaitingEvery) {
      waiting();
      lastWaiting = now();
    }
    return state == "signed_in" || state == "wrong_auth";
  });
  if (auto c = cancelled(token)) {
    return std::unexpected(*c);
  }
  if (!done) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(cfg.SigninLimit).count();
    logf(fmt::format("sign-in: {} not signed in after {} s", cli, secs));
    return coded("signin_failed",
                 fmt::format("not signed in after {} s; finish the sign-in in the terminal window "
                             "within that time, or try again",
                             secs));
  }
  logf(fmt::format("sign-in: {} {} finished: {}", cli, found->Version, state));
  return ordered_json(cliStatus(token, cli, true));
}

Result<ordered_json> Server::signout(const Token& token, proto::Call& call) {
  std::string cli;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) { f.Str("cli", cli); }));
  BRELLOX_TRY(knownCLI(cli));
  auto found = cfg.Finder->Find(token, cli);
  if (!found) {
    return coded("cli_missing");
  }
  auto tmp = proc::MkTemp("brellox-signout-");
  if (!tmp) {
    return coded("unknown");
  }
  deferred removeTmp{[&tmp] { (void)RemoveAll(*tmp); }};

  fs::path configDir = paths::ConfigDir(cli);
  (void)MakePrivateDirs(configDir);
  execx::Input in;
  in.Name = found->Path;
  in.Args = commandsFor(cli).signout;
  in.Env = env(cli, found->Path, configDir.string(), tmp->string());
  in.Dir = tmp->string();
  in.Timeout = kSignoutLimit;
  // The exit code says nothing the fresh status below does not.
  if (auto ran = cfg.Exec(token, in); !ran) {
    if (auto c = cancelled(token)) {
      return std::unexpected(*c);
    }
    return coded("unknown", fmt::format("sign-out: {}", ran.error()));
  }
  dropAuth(cli);
  return ordered_json(cliStatus(token, cli, true));
}

}  // namespace brellox::server
