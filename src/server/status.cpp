// Status, the sign-in cache and quotas. A probe starts a CLI (Codex: a whole app-server), so
// its answer is cached for 20 s and the two CLIs are probed at once; mu guards only the map.

#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "base/files.h"
#include "base/task_group.h"
#include "claude/auth.h"
#include "codex/adapter.h"
#include "paths/paths.h"
#include "proc/scratch.h"
#include "server/server.h"

namespace brellox::server {

namespace fs = std::filesystem;

namespace {

json orNull(const std::string& s) {
  return s.empty() ? json(nullptr) : json(s);
}

json authJSON(const agent::Auth& a) {
  return {{"state", a.State.empty() ? "unknown" : a.State},
          {"account", orNull(a.Account)},
          {"plan", orNull(a.Plan)},
          {"method", orNull(a.Method)}};
}

json notInstalled() {
  return {{"installed", false},   {"source", nullptr},     {"path", nullptr},
          {"version", nullptr},   {"supported", false},    {"lockdown", "unknown"},
          {"auth", authJSON({})}, {"quota", quotaJSON({})}};
}

agent::Quota unknownQuota() {
  return {"unknown", {}, {}};
}

}  // namespace

json quotaJSON(const agent::Quota& q) {
  json windows = json::array();
  for (const auto& w : q.Windows) {
    json o = {{"kind", w.Kind}};
    if (w.UsedPercent) {
      o["usedPercent"] = *w.UsedPercent;
    }
    if (!w.ResetsAt.IsZero()) {
      o["resetsAt"] = w.ResetsAt.WireText();
    }
    windows.push_back(std::move(o));
  }
  json out = {{"state", q.State.empty() ? "unknown" : q.State}, {"windows", std::move(windows)}};
  if (!q.ObservedAt.IsZero()) {
    out["observedAt"] = q.ObservedAt.WireText();
  }
  return out;
}

Result<ordered_json> Server::status(const Token& token, proto::Call&) {
  return ordered_json(allStatus(token, false));
}

json Server::allStatus(const Token& token, bool force) {
  std::vector<std::string> names = catalog::Get().CLIs();
  std::vector<json> each(names.size());
  {
    TaskGroup probes("status", logf);
    for (size_t i = 0; i < names.size(); i++) {
      probes.Go([&, i] { each[i] = cliStatus(token, names[i], force); });
    }
  }
  json clis = json::object();
  for (size_t i = 0; i < names.size(); i++) {
    // The group has logged what the probe threw; the request fails as any handler's fault does.
    if (each[i].is_null()) {
      throw std::runtime_error(fmt::format("the status of {} failed", names[i]));
    }
    clis[names[i]] = std::move(each[i]);
  }
  return {{"clis", std::move(clis)}};
}

json Server::cliStatus(const Token& token, std::string_view cli, bool force) {
  auto provider = catalog::Get().CLI(cli);
  auto found = cfg.Finder->Find(token, cli);
  if (!found) {
    return notInstalled();
  }
  bool supported = provider && supportedHere(found->Version, *provider);
  auto [auth, quota] = authFor(token, *found, force);
  std::string ld = supported ? gate.State(*found) : "unknown";
  return {{"installed", true},
          {"source", found->Source},
          {"path", found->Path},
          {"version", found->Version},
          {"supported", supported && ld != "failed"},
          {"lockdown", ld},
          {"auth", authJSON(auth)},
          {"quota", quotaJSON(quota)}};
}

std::pair<agent::Auth, agent::Quota> Server::authFor(const Token& token, const clis::Found& found,
                                                     bool force) {
  {
    std::lock_guard lk(mu);
    auto it = authAt.find(found.CLI);
    if (it != authAt.end() && !force && now().Sub(it->second.at) < kAuthCacheFor) {
      return {it->second.auth, it->second.quota};
    }
  }
  std::pair<agent::Auth, agent::Quota> unknown{{"unknown", "", "", ""}, unknownQuota()};
  auto tmp = proc::MkTemp("brellox-probe-");
  if (!tmp) {
    return unknown;
  }
  struct removeAfter {
    fs::path dir;
    ~removeAfter() { (void)RemoveAll(dir); }
  } guard{*tmp};
  fs::path configDir = paths::ConfigDir(found.CLI);
  (void)MakePrivateDirs(configDir);
  auto childEnv = env(found.CLI, found.Path, configDir.string(), tmp->string());

  std::pair<agent::Auth, agent::Quota> got;
  if (found.CLI == "codex") {
    if (auto* configured = dynamic_cast<codex::Adapter*>(cfg.Codex.get())) {
      got = configured->Probe(token, found.Path, tmp->string(), childEnv);
    } else {
      codex::Adapter a;
      a.Exec = cfg.Exec;
      got = a.Probe(token, found.Path, tmp->string(), childEnv);
    }
  } else {
    got = {claude::AuthStatus(token, cfg.Exec, found.Path, childEnv), claudeQuota()};
  }
  // A probe cut short by the request's cancellation says nothing about the sign-in.
  if (token.Fired()) {
    return got;
  }
  std::lock_guard lk(mu);
  authAt[found.CLI] = {got.first, got.second, now()};
  return got;
}

void Server::dropAuth(std::string_view cli) {
  std::lock_guard lk(mu);
  authAt.erase(std::string(cli));
}

agent::Quota Server::claudeQuota() {
  auto st = cfg.State->Get();
  agent::Quota q = unknownQuota();
  auto it = st.Quota.find("claude-code");
  if (it == st.Quota.end()) {
    return q;
  }
  Time t = now();
  bool rejected = false;
  for (const auto& w : it->second.Windows.value_or(std::vector<state::Window>{})) {
    if (!w.ResetsAt.IsZero() && !w.ResetsAt.After(t)) {
      continue;  // that window has reset
    }
    rejected = rejected || w.Status == "rejected";
    q.Windows.push_back({w.Kind, w.Status, w.UsedPercent, w.ResetsAt});
  }
  q.State = rejected ? "exhausted" : q.Windows.empty() ? "unknown" : "known";
  q.ObservedAt = it->second.ObservedAt;
  return q;
}

void Server::noteRateLimit(std::string_view cli, const agent::RateLimit& rl) {
  state::Window w{rl.Kind, rl.Status, rl.UsedPercent, rl.ResetsAt};
  Time t = now().UTC();
  (void)cfg.State->Update([&](state::State& s) {
    state::Quota& q = s.Quota[std::string(cli)];
    auto& windows = q.Windows.emplace(q.Windows.value_or(std::vector<state::Window>{}));
    bool replaced = false;
    for (auto& old : windows) {
      if (old.Kind == w.Kind) {
        old = w;
        replaced = true;
      }
    }
    if (!replaced) {
      windows.push_back(w);
    }
    q.ObservedAt = t;
  });
}

}  // namespace brellox::server
