#pragma once
// The signal watcher: runs a callback once when the interrupt or termination signal arrives
// (on Windows: a console control event — Ctrl+C, Ctrl+Break, the console closing, log-off or
// shut-down). One watcher at a time per process.

#include <functional>
#include <memory>

#include "base/error.h"

namespace brellox {

class SignalWatch {
 public:
  // Starts watching; onSignal runs at most once, on a thread of the watcher's own, and must be
  // short (firing a token is the intended use).
  [[nodiscard]] static Result<std::unique_ptr<SignalWatch>> Start(std::function<void()> onSignal);

  // Stops watching and puts the earlier handling back. If onSignal is running at that moment,
  // the destructor waits for it to finish.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  struct Impl;

 private:
  explicit SignalWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace brellox
