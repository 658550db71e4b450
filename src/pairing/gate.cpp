#include "pairing/gate.h"

#include <chrono>

#include "base/error.h"

namespace brellox::pairing {
namespace {
constexpr Duration kDefaultCooldown = std::chrono::seconds(10);

Error cancelledError(const Token& token) {
  return token.Err().value_or(errs::Cancelled());
}
}  // namespace

Result<void> Gate::takeTurn(const Token& token) {
  // The registration wakes this waiter when the token fires; it is destroyed before returning,
  // so the callback never outlives the gate's lock it takes.
  Registration wake = token.OnFire([this] {
    std::lock_guard lk(mu);
    turnFree.notify_all();
  });
  std::unique_lock lk(mu);
  turnFree.wait(lk, [&] { return !asking || token.Fired(); });
  if (token.Fired()) {
    return std::unexpected(cancelledError(token));
  }
  asking = true;
  return {};
}

void Gate::giveTurn() {
  std::lock_guard lk(mu);
  asking = false;
  turnFree.notify_all();
}

Result<bool> Gate::Confirm(const Token& token, std::string_view user) {
  BRELLOX_TRY(takeTurn(token));
  Duration cooldown = Cooldown.count() > 0 ? Cooldown : kDefaultCooldown;
  Time t = now ? now() : Time::Now();
  {
    std::lock_guard lk(mu);
    // A clock set back must not stretch the cool-down.
    if (!last.IsZero()) {
      auto since = t.Sub(last);
      if (since.count() >= 0 && since < cooldown) {
        asking = false;
        turnFree.notify_all();
        // Whole seconds, rounded up, so that waiting that long is always enough.
        auto left = std::chrono::ceil<std::chrono::seconds>(cooldown - since).count();
        return Failf("pairing: asked again too soon after a refusal; try again in {} s", left);
      }
    }
  }
  if (!Inner) {
    giveTurn();
    return Fail("pairing: no confirmer");
  }
  // No lock is held while the dialog is open; the turn keeps other pairings out.
  auto allowed = Inner->Confirm(token, user);
  {
    std::lock_guard lk(mu);
    // A dialog cut short by a cancel still counts: otherwise a page could flash dialogs at will.
    if (!allowed || !*allowed) {
      last = now ? now() : Time::Now();
    }
    asking = false;
    turnFree.notify_all();
  }
  return allowed;
}

}  // namespace brellox::pairing
