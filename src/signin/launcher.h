#pragma once
// The sign-in window: the companion has no terminal of its own, so it writes a script that runs
// the CLI's sign-in command and opens that script in a new terminal window of the system, then
// waits with Poll until the CLI reports a signed-in state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/timer.h"
#include "execx/execx.h"

namespace brellox::signin {

// Removes what Open left on disk; failures are ignored. The window itself is never closed.
using Cleanup = std::function<void()>;

// How long a terminal started on Linux must stay up to count as open; see Launcher::Settle.
inline constexpr Duration kSettle = std::chrono::seconds(2);
inline constexpr Duration kOpenTimeout = std::chrono::seconds(120);  // "open" on macOS
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);

struct Launcher {
  execx::Func Exec{};  // empty: execx::Run
  std::string GOOS{};  // "windows", "darwin" or another system; empty: this build's own
  std::string Dir{};   // folder for the script; empty: a new temporary folder per call
  // The full path of a program on the search path, if there is one; empty: a search of PATH.
  std::function<std::optional<std::string>(std::string_view)> LookPath{};
  // Several terminals (xterm, konsole) stay in the foreground until their window closes, so on
  // systems that use the terminal list the terminal is started in the background: it counts as
  // open when it is still up after Settle, or when it exited 0 before (one that hands the
  // window to a server). 0 means kSettle.
  Duration Settle{0};

  // Writes the script for program, args, env and message and opens it in a new terminal
  // window. On success the caller runs the returned clean-up when it no longer needs the window;
  // on failure nothing is left behind.
  [[nodiscard]] Result<Cleanup> Open(const Token& token, const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::vector<std::string>& env,
                                     const std::string& message) const;
};

// What the person is told when Open failed: "could not open a terminal window: " and the reason,
// with what to do about a missing terminal program.
std::string OpenFailureDetail(const Error& err);

// Calls check at once and then at every tick of interval (ticks missed while a check ran are
// dropped but one) until it answers true, limit has passed or token fires. True only when a
// check answered true. check gets token and runs on the calling thread only. A non-positive
// interval is taken as kDefaultPollInterval.
bool Poll(const Token& token, Duration interval, Duration limit,
          const std::function<bool(const Token&)>& check);

}  // namespace brellox::signin
