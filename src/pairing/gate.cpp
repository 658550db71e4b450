#include "pairing/gate.h"

#include <chrono>

namespace brellox::pairing {
namespace {
constexpr Duration kDefaultCooldown = std::chrono::seconds(10);
}  // namespace

Result<bool> Gate::Confirm(const Token& token, std::string_view user) {
  std::lock_guard lk(mu);
  Time t = now ? now() : Time::Now();
  Duration cooldown = Cooldown.count() > 0 ? Cooldown : kDefaultCooldown;
  if (!last.IsZero()) {
    // A clock set back must not stretch the cool-down.
    auto since = t.Sub(last);
    if (since.count() >= 0 && since < cooldown) {
      return Fail("pairing: asked again too soon after a refusal");
    }
  }
  if (!Inner) {
    return Fail("pairing: no confirmer");
  }
  auto allowed = Inner->Confirm(token, user);
  if (!allowed || !*allowed) {
    last = now ? now() : Time::Now();
  }
  return allowed;
}

}  // namespace brellox::pairing
