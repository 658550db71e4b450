// The lockdown gate. The fresh test reads the verdicts without holding a CLI's turn, so a
// prepared CLI never waits behind a check.

#include "server/gate.h"

#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "lockdown/identity.h"
#include "perr/perr.h"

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

Gate::Gate(Config cfg) : cfg_(std::move(cfg)) {}

class Gate::turn {
 public:
  turn(Gate* g, std::string cli) : g_(g), cli_(std::move(cli)) {}
  turn(turn&& o) noexcept : g_(std::exchange(o.g_, nullptr)), cli_(std::move(o.cli_)) {}
  turn& operator=(turn&&) = delete;
  ~turn() {
    if (g_ == nullptr) {
      return;
    }
    std::lock_guard lk(g_->mu_);
    g_->checking_.erase(cli_);
    g_->freed_.notify_all();
  }

 private:
  Gate* g_;
  std::string cli_;
};

Result<Gate::turn> Gate::enter(const Token& token, const std::string& cli) {
  {
    std::lock_guard lk(mu_);
    if (checking_.insert(cli).second) {
      return turn(this, cli);
    }
  }
  cfg_.Log(fmt::format("lockdown: waiting for the check of {} already running", cli));
  // Registered before the lock is taken: it runs at once when the token has already fired, and
  // its removal waits for a running callback, which takes the lock.
  Registration woken = token.OnFire([this] {
    std::lock_guard lk(mu_);
    freed_.notify_all();
  });
  std::unique_lock lk(mu_);
  freed_.wait(lk, [&] { return token.Fired() || !checking_.contains(cli); });
  if (token.Fired()) {
    return std::unexpected(*token.Err());
  }
  checking_.insert(cli);
  return turn(this, cli);
}

bool Gate::fresh(const std::string& key, const std::string& file, bool signedIn) {
  auto v = stored(*cfg_.State, key);
  if (!v || !v->OK || v->File != file) {
    return false;
  }
  Time tried;
  {
    std::lock_guard lk(mu_);
    if (!structOK_.contains(memKey(key, file))) {
      return false;
    }
    if (auto it = canaryTried_.find(memKey(key, file)); it != canaryTried_.end()) {
      tried = it->second;
    }
  }
  if (v->Canary || !signedIn) {
    return true;
  }
  return !tried.IsZero() && cfg_.Now().Sub(tried) < kCanaryRetry;
}

void Gate::storeVerdict(const std::string& key, const std::string& file, state::Lockdown v) {
  v.CheckedAt = cfg_.Now().UTC();
  v.File = file;
  auto written = cfg_.State->Update([&](state::State& s) { s.Lockdown[key] = v; });
  if (!written) {
    cfg_.Log(fmt::format("lockdown: state: {}", written.error()));
  }
}

Result<void> Gate::Ensure(const Token& token, const clis::Found& found, bool signedIn) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  if (fresh(key, lockdown::FileIdentity(found.Path), signedIn)) {
    return {};
  }
  BRELLOX_ASSIGN_OR_RETURN(turn checking, enter(token, found.CLI));
  return check(token, found, signedIn);
}

// Runs with the CLI's turn held.
Result<void> Gate::check(const Token& token, const clis::Found& found, bool signedIn) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  // Read again: the file may have been replaced while this request waited.
  std::string file = lockdown::FileIdentity(found.Path);
  if (fresh(key, file, signedIn)) {
    return {};  // another request finished the checks meanwhile
  }
  auto before = stored(*cfg_.State, key);
  // A verdict reached on another file at this path and version proves nothing of this one.
  bool sameFile = before && before->File == file;
  bool canaryDone = sameFile && before->Canary;
  bool known;
  {
    std::lock_guard lk(mu_);
    known = structOK_.contains(memKey(key, file));
  }
  if (!known) {
    lockdown::Verdict v = cfg_.Checker.Structure(token, found.CLI, found.Path);
    // A check cut short by the request's own cancellation proves nothing either way.
    if (!v.OK && token.Fired()) {
      return std::unexpected(*token.Err());
    }
    if (!v.OK) {
      cfg_.Log(fmt::format("lockdown structure failed for {} {}: {}", found.CLI, found.Version,
                           v.Detail));
      storeVerdict(key, file, {false, "structure", v.Detail, false, {}});
      return std::unexpected(unsupported(found, v.Detail));
    }
    {
      std::lock_guard lk(mu_);
      structOK_.insert(memKey(key, file));
    }
    if (!sameFile || !before->OK) {
      cfg_.Log(fmt::format("lockdown structure passed for {} {}", found.CLI, found.Version));
      storeVerdict(key, file, {true, "structure", "", false, {}});
      canaryDone = false;
    }
  }
  if (!signedIn || canaryDone) {
    return {};
  }
  lockdown::Verdict v = cfg_.Checker.Canary(token, found.CLI, found.Path);
  if (v.OK) {
    cfg_.Log(fmt::format("lockdown canary passed for {} {}", found.CLI, found.Version));
    storeVerdict(key, file, {true, "canary", "", true, {}});
    return {};
  }
  if (token.Fired()) {
    return std::unexpected(*token.Err());
  }
  if (v.Inconclusive) {
    cfg_.Log(fmt::format("lockdown canary for {} could not run: {}", found.CLI, v.Detail));
    std::lock_guard lk(mu_);
    canaryTried_[memKey(key, file)] = cfg_.Now();
    return {};
  }
  cfg_.Log(fmt::format("lockdown canary failed for {} {}: {}", found.CLI, found.Version, v.Detail));
  storeVerdict(key, file, {false, "canary", v.Detail, false, {}});
  {
    std::lock_guard lk(mu_);
    structOK_.erase(memKey(key, file));
  }
  return std::unexpected(unsupported(found, v.Detail));
}

void Gate::Invalidate(const clis::Found& found, std::string_view reason) {
  std::string key = state::LockdownKey(found.CLI, found.Path, found.Version);
  std::string file = lockdown::FileIdentity(found.Path);
  {
    // Every file's: the copy that misbehaved may have been replaced since it started.
    std::lock_guard lk(mu_);
    std::erase_if(structOK_, [&](const std::string& k) { return k.starts_with(key + "|"); });
  }
  storeVerdict(key, file, {false, "turn", std::string(reason), false, {}});
}

std::string Gate::State(const clis::Found& found) const {
  auto v = stored(*cfg_.State, state::LockdownKey(found.CLI, found.Path, found.Version));
  if (!v) {
    return "unknown";
  }
  return v->OK ? "ok" : "failed";
}

}  // namespace brellox::server
