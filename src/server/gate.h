#pragma once
// The lockdown gate: whether a CLI copy may run, from the verdicts of its checks. The structure
// check's pass counts for this process only (in memory), the canary's pass is trusted from the
// state file across processes. Checks of one CLI run one at a time, so two requests never check
// the same copy twice; a request that finds another's check running waits for it, as long as
// its own token lets it.
//
// Locks: mu_ guards the verdict sets and the set of CLIs being checked, and is held only around
// their operations, never across a check or the disk.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/cancel.h"
#include "base/error.h"
#include "base/log_func.h"
#include "base/time.h"
#include "clis/clis.h"
#include "lockdown/checker.h"
#include "state/state.h"

namespace brellox::server {

using namespace std::chrono_literals;

inline constexpr Duration kCanaryRetry = 300s;

class Gate {
 public:
  struct Config {
    lockdown::Checker Checker{};
    std::shared_ptr<state::Store> State{};
    LogFunc Log{};
    std::function<Time()> Now{};
  };
  explicit Gate(Config cfg);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // None when the CLI may run, else "cli_unsupported"; the token's error when it fires first,
  // also while this request waits for another's check of the same CLI.
  [[nodiscard]] Result<void> Ensure(const Token& token, const clis::Found& found, bool signedIn);
  // A run showed the copy is not locked down after all: both checks again next time.
  void Invalidate(const clis::Found& found, std::string_view reason);
  // What status reports: "ok", "failed" or "unknown" (never checked).
  std::string State(const clis::Found& found) const;

 private:
  // Holds the right to check one CLI until destroyed.
  class turn;
  [[nodiscard]] Result<turn> enter(const Token& token, const std::string& cli);
  Result<void> check(const Token& token, const clis::Found& found, bool signedIn);
  bool fresh(const std::string& key, const std::string& file, bool signedIn);
  void storeVerdict(const std::string& key, const std::string& file, state::Lockdown v);

  Config cfg_;

  mutable std::mutex mu_;
  std::condition_variable freed_;             // a CLI left checking_, or a waiter's token fired
  std::unordered_set<std::string> checking_;  // CLI ids whose check runs now
  std::unordered_set<std::string> structOK_;
  std::unordered_map<std::string, Time> canaryTried_;
};

}  // namespace brellox::server
