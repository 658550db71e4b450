// The handshake: hello hands out a fresh challenge, pair keeps a confirmed secret, auth checks
// the MAC over the challenge and binds the connection to the profile.

#include <fmt/format.h>

#include "pairing/pairing.h"
#include "proto/conn.h"

namespace brellox::proto {

namespace {
constexpr int kDelayAfter = 3;
constexpr int kLockOutAt = 20;
}  // namespace

void conn::hello(Call& call) {
  int64_t protocol = 0;
  std::string extensionVersion, profileId;
  auto d = call.Decode([&](Fields& f) {
    f.Int("protocol", protocol)
        .Str("extensionVersion", extensionVersion)
        .Str("profileId", profileId);
  });
  if (!d) {
    sendError(call.ID, perr::As(d.error()));
    return;
  }
  if (protocol != kVersion) {
    sendError(call.ID, perr::Newf("unknown_request", "protocol {} is not spoken here", protocol));
    return;
  }
  auto challenge = pairing::NewChallenge();
  if (!challenge) {
    sendError(call.ID, perr::New("unknown"));
    return;
  }
  bool paired = pairing::ValidProfile(profileId) && store && store->Get(profileId).has_value();
  {
    std::lock_guard lk(mu);
    this->challenge = *challenge;
  }
  ordered_json r;
  r["protocol"] = kVersion;
  r["companionVersion"] = info.CompanionVersion;
  r["os"] = info.OS;
  r["arch"] = info.Arch;
  r["capabilities"] = info.Capabilities;
  r["paired"] = paired;
  r["challenge"] = *challenge;
  r["minExtensionVersion"] = info.MinExtensionVersion;
  sendResult(call.ID, r);
}

Result<ordered_json> conn::pair(const Token& token, Call& call) {
  std::string profileId, secret, user;
  BRELLOX_TRY(call.Decode([&](Fields& f) {
    f.Str("profileId", profileId).Str("secret", secret).Str("brelloxUser", user);
  }));
  if (!pairing::ValidProfile(profileId)) {
    return std::unexpected(perr::Newf("bad_request", "profileId"));
  }
  if (!pairing::decode32(secret)) {
    return std::unexpected(perr::Newf("bad_request", "secret"));
  }
  if (!confirm) {
    return std::unexpected(perr::Newf("pairing_refused", "dialog: no confirmer"));
  }
  auto allowed = confirm->Confirm(token, user);
  if (!allowed) {
    logf(fmt::format("pairing dialog: {}", allowed.error()));
    return std::unexpected(perr::Newf("pairing_refused", "dialog: {}", allowed.error()));
  }
  if (!*allowed) {
    return std::unexpected(perr::New("pairing_refused"));
  }
  {
    // An uninstall answered while the dialog was open leaves nothing to pair with.
    std::lock_guard lk(mu);
    if (retired) {
      return std::unexpected(perr::Newf("unpaired", "the companion has been uninstalled"));
    }
  }
  if (auto put = store ? store->Put(profileId, secret) : Result<void>(Fail("no store")); !put) {
    logf(fmt::format("pairing store: {}", put.error()));
    return std::unexpected(perr::Newf("unknown", "could not keep the pairing"));
  }
  logf(fmt::format("pairing: browser profile {} paired", profileId));
  ordered_json r;
  r["paired"] = true;
  return r;
}

Next conn::auth(Call& call) {
  std::string profileId, mac;
  auto d = call.Decode([&](Fields& f) { f.Str("profileId", profileId).Str("mac", mac); });
  if (!d) {
    sendError(call.ID, perr::As(d.error()));
    return Next::Continue;
  }
  std::string outstanding;
  {
    std::lock_guard lk(mu);
    outstanding = std::exchange(challenge, {});
  }
  bool ok = false;
  if (!outstanding.empty() && pairing::ValidProfile(profileId) && store) {
    if (auto secret = store->Get(profileId)) {
      ok = pairing::Verify(*secret, outstanding, mac);
    }
  }
  if (ok) {
    {
      std::lock_guard lk(mu);
      profile = profileId;
      failures = 0;
    }
    ordered_json r;
    r["ok"] = true;
    sendResult(call.ID, r);
    return Next::Continue;
  }
  int count;
  {
    std::lock_guard lk(mu);
    count = ++failures;
  }
  if (count > kDelayAfter && authDelay.count() > 0) {
    // Slows down guessing; the whole connection waits, but a shutdown cuts the wait short.
    ctx.WaitFor(authDelay);
  }
  sendError(call.ID, perr::New("unpaired"));
  return count < kLockOutAt ? Next::Continue : Next::Stop;
}

}  // namespace brellox::proto
