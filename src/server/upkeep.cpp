// Self-update, diagnostics and uninstall. An update switches "current" only while no turn or
// text run is running; the running process keeps its own program either way, so a switch never
// disturbs a run, and a staged release waits for the next ApplyUpdate that finds the server idle.

#include <cstdlib>

#include <fmt/format.h>

#include "perr/perr.h"
#include "server/server.h"
#include "uninstall/uninstall.h"

namespace brellox::server {

namespace up = ::brellox::update;

up::Updater Server::updater(std::function<void(const events::Event&)> progress) const {
  up::Updater u = up::New(cfg.PublicKey, cfg.Version, std::move(progress));
  u.Exec = cfg.Exec;
  if (!cfg.UpdateURL.empty()) {
    u.ManifestURL = cfg.UpdateURL;
  }
  return u;
}

Result<std::string> Server::ApplyUpdate(const Token& token,
                                        std::function<void(const events::Event&)> progress) {
  up::Updater u = updater(std::move(progress));
  auto m = u.Check(token);
  Time at = now().UTC();
  if (auto noted = cfg.State->Update([&](state::State& s) { s.LastUpdateCheck = at; }); !noted) {
    logf(fmt::format("update: state: {}", noted.error()));
  }
  if (!m) {
    return std::unexpected(m.error());
  }
  if (!u.Newer(*m)) {
    return cfg.Version;
  }
  BRELLOX_TRY(u.Stage(token, *m));
  if (!Idle()) {
    logf(fmt::format("update {} is staged; it switches when no turn is running", m->Version));
    return cfg.Version;
  }
  BRELLOX_TRY(u.Switch(m->Version));
  return m->Version;
}

Result<ordered_json> Server::update(const Token& token, proto::Call& call) {
  auto v = ApplyUpdate(token, [&call](const events::Event& e) { call.Emit(e); });
  if (!v) {
    logf(fmt::format("update: {}", v.error()));
    return std::unexpected(v.error());
  }
  return ordered_json{{"version", *v}};
}

void Server::MaybeAutoUpdate(const Token& token) {
  const char* off = std::getenv("BRELLOX_COMPANION_NO_UPDATE");
  if (off != nullptr && std::string_view(off) == "1") {
    return;
  }
  Time last = cfg.State->Get().LastUpdateCheck;
  // A check recorded in the future (a clock that was set wrong) must not stop updates for good.
  if (!last.IsZero()) {
    Duration since = now().Sub(last);
    if (since >= Duration(0) && since < kUpdateEvery) {
      return;
    }
  }
  if (auto v = ApplyUpdate(token, nullptr); !v) {
    logf(fmt::format("daily update check: {}", v.error()));
  }
}

Result<ordered_json> Server::diagnostics(const Token&, proto::Call&) {
  ordered_json lines = ordered_json::array();
  for (auto& l : cfg.Log->Lines(kDiagnosticLines)) {
    lines.push_back(std::move(l));
  }
  return ordered_json{{"lines", std::move(lines)}};
}

Result<ordered_json> Server::uninstall(const Token& token, proto::Call& call) {
  bool removeAll = false;
  BRELLOX_TRY(call.Decode([&](proto::Fields& f) { f.Bool("removeClis", removeAll); }));
  auto done = ::brellox::uninstall::Run(token, *cfg.Registrar, cfg.Pairings.get(), removeAll);
  if (!done) {
    perr::Error e("unknown");
    e.Detail = done.error().Text();
    return std::unexpected(Error(e));
  }
  // Nothing may be paired or set up again by this process once its data is gone.
  call.RefuseFurtherRequests();
  // Later, so that this answer reaches the extension before the serving ends.
  if (cfg.OnExit) {
    AfterFunc(kExitAfterUninstall, cfg.OnExit).Detach();
  }
  return ordered_json{{"ok", true}};
}

}  // namespace brellox::server
