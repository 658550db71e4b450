#pragma once
// The confirmation gate: one pairing dialog at a time, and a cool-down after a refusal so that a
// page cannot keep a dialog in the person's face.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/cancel.h"
#include "base/time.h"
#include "base/timer.h"
#include "pairing/confirmer.h"

namespace brellox::pairing {

class Gate : public Confirmer {
 public:
  std::shared_ptr<Confirmer> Inner;  // asks the person
  Duration Cooldown{0};              // 0 means 10 s

  // Holds the gate for the whole question, so a second pairing waits for the first dialog to
  // close and then meets the cool-down if that one was refused. A request whose token fires
  // before its turn comes is answered at once with the token's error and records no refusal.
  [[nodiscard]] Result<bool> Confirm(const Token& token, std::string_view user) override;

  // Replaces the system clock (for tests).
  void SetClock(std::function<Time()> clock) { now = std::move(clock); }

 private:
  friend struct GateProbe;  // tests look at the gate
  // The turn is a flag rather than the lock itself, so that waiting for it can end on a token.
  [[nodiscard]] Result<void> takeTurn(const Token& token);
  void giveTurn();

  std::mutex mu;
  std::condition_variable turnFree;
  bool asking = false;  // a dialog is open
  Time last;            // the last refusal; zero when none
  std::function<Time()> now;
};

}  // namespace brellox::pairing
