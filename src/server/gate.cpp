// The lockdown gate. A verdict has two halves: the structure check counts for this process only
// (structOK, in memory), the canary's pass is trusted from the state file across processes. The
// fresh test reads both without ldMu, so a prepared CLI never waits behind another's check.

#include <fmt/format.h>

#include "base/text.h"
#include "perr/perr.h"
#include "server/server.h"

namespace brellox::server {

namespace {

std::optional<state::Lockdown> stored(state::Store& st, const std::string& key) {
  auto s = st.Get();
  auto it = s.Lockdown.find(key);
  if (it == s.Lockdown.end()) {
    return std::nullopt;
  }
  return it->second;
}

constexpr std::string_view kOwnTools = "the CLI has tools of its own: ";
constexpr std::string_view kOffered = "the model is offered ";

// The check's own detail is for the log; the person gets what it means and what to do.
Error unsupported(const clis::Found& found, std::string_view detail) {
  constexpr std::string_view kInstead = "install the copy the extension offers, or update this one";
  std::string copy = fmt::format("{} {}", found.CLI, found.Version);
  std::string sentence;
  if (detail == "the CLI read the canary file") {
    sentence = fmt::format(
        "{} could read a file Brellox had kept from it, so it is not used; {}", copy, kInstead);
  } else if (HasPrefix(detail, kOwnTools) || HasPrefix(detail, kOffered)) {
    std::string_view tools =
        detail.substr(HasPrefix(detail, kOwnTools) ? kOwnTools.size() : kOffered.size());
    sentence = fmt::format("{} has tools of its own that Brellox cannot switch off ({}), so it is "
                           "not used; {}",
                           copy, tools, kInstead);
  } else {
    sentence = fmt::format(
        "{} could not be checked for tools of its own (the companion's log has the details), so "
        "it is not used; {}",
        copy, kInstead);
  }
  return perr::Newf("cli_unsupported", "lockdown: {}", sentence);
}

}  // namespace

bool Server::fresh(const std::string& key, bool signedIn) {
  auto v = stored(*cfg.State, key);
  if (!v || !v->OK) {
    return false;
  }
  Time tried;
  {
    std::lock_guard lk(mu);
    if (!structOK.contains(key)) {
      return false;
    }
    if (auto it = canaryTried.find(key); it != canaryTried.end()) {
      tried = it->second;
    }
  }
  if (v->Canary || !signedIn) {
    return true;
  }
  return !tried.IsZero() && now().Sub(tried) < kCanaryRetry;
}

void Server::storeVerdict(const std::string& key, state::Lockdown v) {
  v.CheckedAt = now().UTC();
  auto written = cfg.State->Update([&](state::State& s) { s.Lockdown[key] = v; });
  if (!written) {
    logf(fmt::format("lockdown: state: {}", written.error()));
  }
}

Result<void> Server::ensureLockdown(const Token& token, const clis::Found& found, bool signedIn) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  if (fresh(key, signedIn)) {
    return {};
  }
  std::lock_guard checking(ldMu);
  if (fresh(key, signedIn)) {
    return {};  // another request finished the checks meanwhile
  }
  auto before = stored(*cfg.State, key);
  bool canaryDone = before && before->Canary;
  bool known;
  {
    std::lock_guard lk(mu);
    known = structOK.contains(key);
  }
  if (!known) {
    lockdown::Verdict v = chk.Structure(token, found.CLI, found.Path);
    // A check cut short by the request's own cancellation proves nothing either way.
    if (!v.OK && token.Fired()) {
      return std::unexpected(*token.Err());
    }
    if (!v.OK) {
      logf(fmt::format("lockdown structure failed for {} {}: {}", found.CLI, found.Version,
                       v.Detail));
      storeVerdict(key, {false, "structure", v.Detail, false, {}});
      return std::unexpected(unsupported(found, v.Detail));
    }
    {
      std::lock_guard lk(mu);
      structOK.insert(key);
    }
    if (!before || !before->OK) {
      logf(fmt::format("lockdown structure passed for {} {}", found.CLI, found.Version));
      storeVerdict(key, {true, "structure", "", false, {}});
      canaryDone = false;
    }
  }
  if (!signedIn || canaryDone) {
    return {};
  }
  lockdown::Verdict v = chk.Canary(token, found.CLI, found.Path);
  if (v.OK) {
    logf(fmt::format("lockdown canary passed for {} {}", found.CLI, found.Version));
    storeVerdict(key, {true, "canary", "", true, {}});
    return {};
  }
  if (token.Fired()) {
    return std::unexpected(*token.Err());
  }
  if (v.Inconclusive) {
    logf(fmt::format("lockdown canary for {} could not run: {}", found.CLI, v.Detail));
    std::lock_guard lk(mu);
    canaryTried[key] = now();
    return {};
  }
  logf(fmt::format("lockdown canary failed for {} {}: {}", found.CLI, found.Version, v.Detail));
  storeVerdict(key, {false, "canary", v.Detail, false, {}});
  {
    std::lock_guard lk(mu);
    structOK.erase(key);
  }
  return std::unexpected(unsupported(found, v.Detail));
}

void Server::invalidateLockdown(const clis::Found& found, std::string_view reason) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  {
    std::lock_guard lk(mu);
    structOK.erase(key);
  }
  storeVerdict(key, {false, "turn", std::string(reason), false, {}});
}

}  // namespace brellox::server
