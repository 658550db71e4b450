// The lockdown gate. A verdict has two halves: the structure check counts for this process only
// (structOK, in memory), the canary's pass is trusted from the state file across processes. The
// fresh test reads both without ldMu, so a prepared CLI never waits behind another's check.

#include <fmt/format.h>

#include "base/text.h"
#include "lockdown/identity.h"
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

// The in-memory verdicts are per file too: a copy replaced at the same path and version is
// checked again within the process.
std::string memKey(const std::string& key, const std::string& file) {
  return key + "|" + file;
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

bool Server::fresh(const std::string& key, const std::string& file, bool signedIn) {
  auto v = stored(*cfg.State, key);
  if (!v || !v->OK || v->File != file) {
    return false;
  }
  Time tried;
  {
    std::lock_guard lk(mu);
    if (!structOK.contains(memKey(key, file))) {
      return false;
    }
    if (auto it = canaryTried.find(memKey(key, file)); it != canaryTried.end()) {
      tried = it->second;
    }
  }
  if (v->Canary || !signedIn) {
    return true;
  }
  return !tried.IsZero() && now().Sub(tried) < kCanaryRetry;
}

void Server::storeVerdict(const std::string& key, const std::string& file, state::Lockdown v) {
  v.CheckedAt = now().UTC();
  v.File = file;
  auto written = cfg.State->Update([&](state::State& s) { s.Lockdown[key] = v; });
  if (!written) {
    logf(fmt::format("lockdown: state: {}", written.error()));
  }
}

Result<void> Server::ensureLockdown(const Token& token, const clis::Found& found, bool signedIn) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  std::string file = lockdown::FileIdentity(found.Path);
  if (fresh(key, file, signedIn)) {
    return {};
  }
  std::lock_guard checking(ldMu);
  // Read again: the file may have been replaced while this request waited.
  file = lockdown::FileIdentity(found.Path);
  if (fresh(key, file, signedIn)) {
    return {};  // another request finished the checks meanwhile
  }
  auto before = stored(*cfg.State, key);
  // A verdict reached on another file at this path and version proves nothing of this one.
  bool sameFile = before && before->File == file;
  bool canaryDone = sameFile && before->Canary;
  bool known;
  {
    std::lock_guard lk(mu);
    known = structOK.contains(memKey(key, file));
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
      storeVerdict(key, file, {false, "structure", v.Detail, false, {}});
      return std::unexpected(unsupported(found, v.Detail));
    }
    {
      std::lock_guard lk(mu);
      structOK.insert(memKey(key, file));
    }
    if (!sameFile || !before->OK) {
      logf(fmt::format("lockdown structure passed for {} {}", found.CLI, found.Version));
      storeVerdict(key, file, {true, "structure", "", false, {}});
      canaryDone = false;
    }
  }
  if (!signedIn || canaryDone) {
    return {};
  }
  lockdown::Verdict v = chk.Canary(token, found.CLI, found.Path);
  if (v.OK) {
    logf(fmt::format("lockdown canary passed for {} {}", found.CLI, found.Version));
    storeVerdict(key, file, {true, "canary", "", true, {}});
    return {};
  }
  if (token.Fired()) {
    return std::unexpected(*token.Err());
  }
  if (v.Inconclusive) {
    logf(fmt::format("lockdown canary for {} could not run: {}", found.CLI, v.Detail));
    std::lock_guard lk(mu);
    canaryTried[memKey(key, file)] = now();
    return {};
  }
  logf(fmt::format("lockdown canary failed for {} {}: {}", found.CLI, found.Version, v.Detail));
  storeVerdict(key, file, {false, "canary", v.Detail, false, {}});
  {
    std::lock_guard lk(mu);
    structOK.erase(memKey(key, file));
  }
  return std::unexpected(unsupported(found, v.Detail));
}

void Server::invalidateLockdown(const clis::Found& found, std::string_view reason) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  std::string file = lockdown::FileIdentity(found.Path);
  {
    // Every file's: the copy that misbehaved may have been replaced since it started.
    std::lock_guard lk(mu);
    std::erase_if(structOK, [&](const std::string& k) { return k.starts_with(key + "|"); });
  }
  storeVerdict(key, file, {false, "turn", std::string(reason), false, {}});
}

}  // namespace brellox::server
