#pragma once
// The account and plan records that status reporting passes around.

#include <optional>
#include <string>
#include <vector>

#include "base/time.h"

namespace brellox::agent {

// One rate-limit window as the provider reports it.
struct RateLimit {
  std::string Kind{};                   // "five_hour", "seven_day", ...
  std::string Status{};                 // "allowed", "rejected", ...; may be empty
  std::optional<double> UsedPercent{};  // 100 means full
  Time ResetsAt{};                      // zero when unknown
};

// Sign-in state of one CLI.
struct Auth {
  std::string State{};    // "signed_in", "signed_out", "wrong_auth" or "unknown"
  std::string Account{};  // e-mail address when known
  std::string Plan{};
  std::string Method{};
};

struct Quota {
  std::string State{};  // "known", "exhausted" or "unknown"
  std::vector<RateLimit> Windows{};
  Time ObservedAt{};  // zero when unknown
};

}  // namespace brellox::agent
