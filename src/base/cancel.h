#pragma once
// The cancellation token: a cheap copyable handle that fires once, by an explicit cancel, a
// deadline or its parent firing. Blocking calls take one and return promptly when it fires.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/timer.h"

namespace brellox {

class Token;
struct TokenState;

// Runs a callback when its token fires. Destroying the registration removes the callback; if the
// callback is running on another thread at that moment, the destructor waits for it to finish.
class Registration {
 public:
  Registration() = default;
  Registration(Registration&& o) noexcept;
  Registration& operator=(Registration&& o) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();
  void Release();

 private:
  friend class Token;
  Registration(std::shared_ptr<TokenState> st, uint64_t id) : st_(std::move(st)), id_(id) {}
  std::shared_ptr<TokenState> st_;
  uint64_t id_ = 0;
};

// Cancels its token when called; safe to call more than once and from any thread.
using CancelFunc = std::function<void()>;

class Token {
 public:
  // A token that never fires.
  Token();

  // A child that also fires when cancel is called.
  [[nodiscard]] std::pair<Token, CancelFunc> WithCancel() const;
  // A child that fires with the deadline error after d (or when cancel is called).
  [[nodiscard]] std::pair<Token, CancelFunc> WithTimeout(Duration d) const;

  bool Fired() const;
  // errs::Cancelled() or errs::DeadlineExceeded() once fired.
  std::optional<Error> Err() const;

  // Waits until the token fires or d passes; true when fired.
  bool WaitFor(Duration d) const;
  void Wait() const;

  // Runs fn once when the token fires; at once (on this thread) when it already has.
  [[nodiscard]] Registration OnFire(std::function<void()> fn) const;

 private:
  explicit Token(std::shared_ptr<TokenState> st) : st_(std::move(st)) {}
  std::shared_ptr<TokenState> st_;
};

}  // namespace brellox
