#pragma once
// The confirmation gate: one pairing dialog at a time, and a cool-down after a refusal so that a
// page cannot keep a dialog in the person's face.

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/time.h"
#include "base/timer.h"
#include "pairing/confirmer.h"

namespace brellox::pairing {

class Gate : public Confirmer {
 public:
  std::shared_ptr<Confirmer> Inner;  // asks the person
  Duration Cooldown{0};              // 0 means 10 s

  // Holds the gate's lock for the whole question, so a second pairing waits for the first
  // dialog to close and then meets the cool-down if that one was refused.
  [[nodiscard]] Result<bool> Confirm(const Token& token, std::string_view user) override;

  // Replaces the system clock (for tests).
  void SetClock(std::function<Time()> clock) { now = std::move(clock); }

 private:
  friend struct GateProbe;  // tests look at the lock
  std::mutex mu;
  Time last;  // the last refusal; zero when none
  std::function<Time()> now;
};

}  // namespace brellox::pairing
